/*
 * Checks sub type masks against tables of expected values: their text, bit order, parsing from
 * words, and conversion to and from gateway numbers. The cases go from a raw 16-bit value through
 * from_bits, so they also fix which bit belongs to which flag. The later tests combine a mask with
 * a counter, because the number for LIST depends on the counter.
 */
#include "engine/components/stock/sub_types.h"

#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace engine::components::stock {
namespace {

// The text lists flags from the lowest bit up, so 0x21 (0x20 + 0x1) gives LIST before PRE_TRADE. A
// mask without bits has its own word, NONE, rather than an empty text.
TEST(SubTypes, TextForm) {
  struct Case {
    std::uint16_t bits;
    std::string_view text;
  } cases[] = {
      {0x0, "NONE"},
      {0x21, "LIST,PRE_TRADE"},
      {0x3, "LIST,DETAIL"},
      {0xe8, "TRADE,PRE_TRADE,POST_TRADE,NIGHT_TRADE"},
      {0x3ff, "LIST,DETAIL,DEPTH,TRADE,BROKER,PRE_TRADE,POST_TRADE,NIGHT_TRADE,TOTAL_VIEW,TOTAL_VIEW_BRIEF"},
  };
  for (const auto& c : cases) EXPECT_EQ(sub_types_text(SubTypes::from_bits(c.bits)), c.text);
}

TEST(SubTypes, KeepsTenBitsAndIteratesLowestFirst) {
  // 1024 is bit 10, the first one above the ten kept bits, so nothing remains of it.
  EXPECT_EQ(SubTypes::from_bits(1024).bits(), 0);
  EXPECT_EQ(SubTypes::from_bits(0xffff).bits(), 0x3ff);
  EXPECT_EQ(SubTypes::BASIC, SubTypes::LIST | SubTypes::DETAIL);
  EXPECT_EQ(SubTypes::TRADES, SubTypes::TRADE | SubTypes::PRE_TRADE | SubTypes::POST_TRADE | SubTypes::NIGHT_TRADE);
  std::vector<std::uint16_t> seen;
  // 0x2c1 is 0x200 + 0x80 + 0x40 + 0x1; iteration gives each set bit as its own one-flag mask.
  for (SubTypes flag : SubTypes::from_bits(0x2c1)) seen.push_back(flag.bits());
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{0x1, 0x40, 0x80, 0x200}));
  EXPECT_EQ((SubTypes::BASIC).without(SubTypes::LIST), SubTypes::DETAIL);
  EXPECT_TRUE(SubTypes::TRADES.contains(SubTypes::NIGHT_TRADE));
}

TEST(SubTypes, ParseSubscriptionType) {
  struct Case {
    std::string_view word;
    SubTypes flag;
  } cases[] = {
      {"list", SubTypes::LIST},           {"detail", SubTypes::DETAIL},
      {"depths", SubTypes::DEPTH},        {"trades", SubTypes::TRADE},
      {"brokers", SubTypes::BROKER},      {"pretrades", SubTypes::PRE_TRADE},
      {"posttrades", SubTypes::POST_TRADE}, {"aftertrades", SubTypes::POST_TRADE},
      {"nighttrades", SubTypes::NIGHT_TRADE}, {"total_view", SubTypes::TOTAL_VIEW},
      {"total_view_brief", SubTypes::TOTAL_VIEW_BRIEF},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_subscription_type(c.word).value(), c.flag) << c.word;
  // Matching is exact: a capital, a leading space or a singular form is refused.
  for (std::string_view bad : {"List", "depth", "", "trade", " list"}) {
    auto parsed = parse_subscription_type(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().message, "unknown subscription type");
  }
}

TEST(SubscriptionEntry, TextForm) {
  const std::vector<SubscriptionEntry> entries = {
      {parse_counter("ST/HK/700").value(), SubTypes::BASIC},
      {parse_counter("ST/US/AAPL").value(), SubTypes{}},
  };
  EXPECT_EQ(fmt::format("{}", entries[0]), "ST/HK/700:LIST,DETAIL");
  EXPECT_EQ(fmt::format("{}", entries), "[ST/HK/700:LIST,DETAIL, ST/US/AAPL:NONE]");
}

TEST(SubTypes, GatewaySubscriptionNumbers) {
  const Counter st = parse_counter("ST/HK/700").value(), op = parse_counter("OP/US/X").value();
  struct Case {
    Counter counter;
    std::uint16_t bits;
    std::vector<std::int32_t> numbers;
  };
  // The numbers follow bit order, not numeric order, hence 6 (TRADE) before 5 (BROKER). LIST is 1
  // for the ST counter and 3 for the OP one, and both turn back into LIST.
  const Case cases[] = {
      {st, 0x3ff, {1, 2, 4, 6, 5, 9, 10, 11, 8, 12}},
      {op, 0x1, {3}},
      {op, 0x3, {3, 2}},
      {st, 0, {}},
  };
  for (const auto& c : cases) {
    const SubTypes types = SubTypes::from_bits(c.bits);
    EXPECT_EQ(collect_subscribe_types(c.counter, types), c.numbers);
    EXPECT_EQ(sub_types_from_subscribe_types(c.numbers), types);
  }
  // Numbers without a sub type are ignored, including 7, which lies between used ones.
  const std::vector<std::int32_t> unlisted = {0, 7, 100, -1, 13};
  EXPECT_EQ(sub_types_from_subscribe_types(unlisted), SubTypes());
  const SubscriptionEntry entries[] = {{op, SubTypes::LIST | SubTypes::DEPTH}, {st, SubTypes()}};
  EXPECT_EQ(subscription_entries_to_pairs(entries),
            (std::vector<SubscriptionPair>{{{3, 4}, "OP/US/X"}, {{}, "ST/HK/700"}}));
}

}  // namespace
}  // namespace engine::components::stock
