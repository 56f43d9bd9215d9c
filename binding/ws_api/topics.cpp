/*
 * Sorts topic texts into stock entries and plain text topics: each text passes a prefix strip, a
 * split and two parsers, and a failure at any of these sends it on unchanged.
 */
#include "binding/ws_api/topics.h"

#include <optional>

namespace binding::ws_api {

namespace {

using engine::components::stock::SubscriptionEntry;

// The entry of a quote topic, or nothing when the text is a text-socket topic.
std::optional<SubscriptionEntry> quote_topic_entry(std::string_view text) {
  auto rest = strip_topic_prefix(text, quote_topic_prefix);
  if (!rest) return std::nullopt;
  // "quote/detail" stops here: after the prefix no slash is left, so there is no counter to parse.
  const auto slash = rest->find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto flag = engine::components::stock::parse_subscription_type(rest->substr(0, slash));
  if (!flag) return std::nullopt;
  auto counter = engine::components::stock::parse_counter(rest->substr(slash + 1));
  if (!counter) return std::nullopt;
  return SubscriptionEntry{*counter, *flag};
}

}  // namespace

QuoteTopics parse_quote_topics(std::span<const std::string> texts) {
  QuoteTopics out;
  for (const std::string& text : texts) {
    if (auto entry = quote_topic_entry(text))
      out.entries.push_back(*entry);
    else
      out.topics.push_back(text);
  }
  return out;
}

std::expected<std::string_view, TopicPrefixError> strip_topic_prefix(std::string_view topic, std::string_view prefix) {
  // The result is a view into `topic`, so it is valid only as long as the caller's text.
  if (!topic.starts_with(prefix)) return std::unexpected(TopicPrefixError{"prefix mismatched"});
  return topic.substr(prefix.size());
}

}  // namespace binding::ws_api
