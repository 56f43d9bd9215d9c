// Topic texts of the topic-text subscription exports.
//
// A quote topic is "quote/", a sub-type name, "/" and a counter id: the name ends at the first "/"
// after the prefix and the rest, slashes and all, is the counter id (quote/detail/ST/US/ABC is
// "detail" for ST/US/ABC). Names, compared exactly: list, detail, depths, trades, brokers,
// pretrades, posttrades and aftertrades (the same flag), nighttrades, total_view,
// total_view_brief. Any text that does not fit is no error: it is a topic for the text socket,
// kept unchanged.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/stock/sub_types.h"

namespace binding::ws_api {

inline constexpr std::string_view quote_topic_prefix = "quote/";

struct QuoteTopics {
  std::vector<engine::components::stock::SubscriptionEntry> entries;  // the quote topics, in order
  std::vector<std::string> topics;                                    // every other text, in order
  friend bool operator==(const QuoteTopics&, const QuoteTopics&) = default;
};

// One entry or one topic per text; nothing is merged.
QuoteTopics parse_quote_topics(std::span<const std::string> texts);

struct TopicPrefixError {
  std::string message;  // "prefix mismatched"
};

// The part of `topic` after `prefix` when it begins with it, byte for byte.
std::expected<std::string_view, TopicPrefixError> strip_topic_prefix(std::string_view topic, std::string_view prefix);

}  // namespace binding::ws_api
