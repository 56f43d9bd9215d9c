#include "binding/ws_api/topics.h"

#include <gtest/gtest.h>

namespace binding::ws_api {
namespace {

using engine::components::stock::Counter;
using engine::components::stock::SubscriptionEntry;
using engine::components::stock::SubTypes;

Counter counter(std::string_view text) { return *engine::components::stock::parse_counter(text); }

TEST(ParseQuoteTopics, EntriesAndTextTopicsKeepTheirOrder) {
  const std::vector<std::string> texts = {
      "quote/detail/ST/US/ABC", "news_v2",           "quote/trades/ST/HK/700",
      "quote/detail/ST/US/ABC", "private/order",     "quote/total_view_brief/ST/US/A/B",
  };
  const QuoteTopics got = parse_quote_topics(texts);
  const std::vector<SubscriptionEntry> entries = {
      {counter("ST/US/ABC"), SubTypes::DETAIL},
      {counter("ST/HK/700"), SubTypes::TRADE},
      {counter("ST/US/ABC"), SubTypes::DETAIL},
      {counter("ST/US/A/B"), SubTypes::TOTAL_VIEW_BRIEF},
  };
  EXPECT_EQ(got.entries, entries);
  EXPECT_EQ(got.topics, (std::vector<std::string>{"news_v2", "private/order"}));
  EXPECT_EQ(parse_quote_topics({}), QuoteTopics{});
}

// The names map through the stock module's word table; these rows pin what the split adds: the
// two names of one flag, and a name that another name begins with.
TEST(ParseQuoteTopics, SubTypeNames) {
  const std::vector<std::string> texts = {"quote/posttrades/ST/US/ABC", "quote/aftertrades/ST/US/ABC",
                                          "quote/total_view/ST/US/ABC", "quote/total_view_brief/ST/US/ABC"};
  const QuoteTopics got = parse_quote_topics(texts);
  const std::vector<SubscriptionEntry> want = {{counter("ST/US/ABC"), SubTypes::POST_TRADE},
                                               {counter("ST/US/ABC"), SubTypes::POST_TRADE},
                                               {counter("ST/US/ABC"), SubTypes::TOTAL_VIEW},
                                               {counter("ST/US/ABC"), SubTypes::TOTAL_VIEW_BRIEF}};
  EXPECT_EQ(got.entries, want);
  EXPECT_TRUE(got.topics.empty());
}

// Texts that do not fit the grammar go to the text socket unchanged.
TEST(ParseQuoteTopics, MisfitsAreTextTopics) {
  const std::vector<std::string> texts = {
      "quote/Detail/ST/US/ABC",   // names compare exactly
      "quote/detail",             // no slash after the name
      "quote/unknown/ST/US/ABC",  // unknown name
      "quote/detail/ABC",         // counter without market
      "quote/detail/",            // empty counter id
      "quote/detail/--",          // the empty counter's text is no counter id here
      "Quote/detail/ST/US/ABC",   // prefix compared exactly
      "quote/detail/ST/US/" + std::string(40, 'X'),  // too long for a counter id
      "",
  };
  const QuoteTopics got = parse_quote_topics(texts);
  EXPECT_TRUE(got.entries.empty());
  EXPECT_EQ(got.topics, texts);
}

TEST(StripTopicPrefix, ExactBytePrefix) {
  EXPECT_EQ(strip_topic_prefix("quote/detail/ST/US/ABC", "quote/").value(), "detail/ST/US/ABC");
  EXPECT_EQ(strip_topic_prefix("quote/", "quote/").value(), "");
  for (std::string_view bad : {"Quote/detail", "QUOTE/x", "quote", "", "xquote/"}) {
    auto r = strip_topic_prefix(bad, "quote/");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "prefix mismatched");
  }
}

}  // namespace
}  // namespace binding::ws_api
