/*
 * Checks the mapping between numeric trade status codes and TradeStatus values, with their names.
 * One test runs chosen codes through trade_status_from_code and back; the other sweeps a whole
 * range and compares the survivors with kTradeStatuses. A code that is not known must come back as
 * -1 with the name "UNKNOWN".
 */
#include "engine/components/stock/trade_status.h"

#include <set>

#include <gtest/gtest.h>

namespace engine::components::stock {
namespace {

TEST(TradeStatus, KeepsKnownCodesOnly) {
  struct Case {
    std::int32_t code;
    std::int32_t kept;
    std::string_view name;
  } cases[] = {
      {105, 105, "TRADING"},
      {0, 0, "NO_REGISTER_QUOTE"},
      {1011, 1011, "WAIT_LISTING"},
      {209, 209, "US_PREV_MARKET_CLEAN"},
      {210, 210, "US_AFTER_MARKET_CLEAN"},
      {207, 207, "US_NIGHT"},
      {103, -1, "UNKNOWN"}, {104, -1, "UNKNOWN"}, {109, -1, "UNKNOWN"}, {113, -1, "UNKNOWN"},
      {119, -1, "UNKNOWN"}, {208, -1, "UNKNOWN"}, {1012, -1, "UNKNOWN"}, {999, -1, "UNKNOWN"},
      {-1, -1, "UNKNOWN"}, {-105, -1, "UNKNOWN"}, {INT32_MIN, -1, "UNKNOWN"}, {INT32_MAX, -1, "UNKNOWN"},
  };
  for (const auto& c : cases) {
    const TradeStatus s = trade_status_from_code(c.code);
    EXPECT_EQ(trade_status_code(s), c.kept) << c.code;
    EXPECT_EQ(trade_status_name(s), c.name) << c.code;
  }
}

TEST(TradeStatus, ExactlyTheDeclaredStatesSurvive) {
  std::set<std::int32_t> declared;
  for (TradeStatus s : kTradeStatuses) declared.insert(trade_status_code(s));
  EXPECT_EQ(declared.size(), 35u);
  int kept = 0;
  for (std::int32_t code = -5; code <= 1100; ++code) {
    const TradeStatus s = trade_status_from_code(code);
    // A code counts as kept when it survives the round trip. -1 is left out because it also maps
    // to itself, as UNKNOWN, which would make 35 out of the expected 34.
    if (trade_status_code(s) == code && code != -1) {
      ++kept;
      EXPECT_TRUE(declared.count(code)) << code;
      EXPECT_NE(trade_status_name(s), "UNKNOWN") << code;
    }
  }
  EXPECT_EQ(kept, 34);
  EXPECT_EQ(fmt::format("{}", TradeStatus::us_prev), "US_PREV");
}

}  // namespace
}  // namespace engine::components::stock
