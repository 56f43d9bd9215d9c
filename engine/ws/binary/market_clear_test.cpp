#include "engine/ws/binary/market_clear.h"

#include <limits>

#include <gtest/gtest.h>

namespace engine::ws::binary {
namespace {

using Strings = std::vector<std::string>;

TEST(MarketClearFilter, PassesASubMarketAgainOnlyAfter600) {
  MarketClearSeen seen;
  EXPECT_EQ(market_clear_filter({{"US", 1000}}, seen), Strings{"US"});
  EXPECT_EQ(seen.at("US"), 1000);
  EXPECT_EQ(market_clear_filter({{"US", 1300}}, seen), Strings{});
  EXPECT_EQ(seen.at("US"), 1000);
  EXPECT_EQ(market_clear_filter({{"US", 1599}}, seen), Strings{});
  EXPECT_EQ(market_clear_filter({{"US", 1600}}, seen), Strings{"US"});
  EXPECT_EQ(seen.at("US"), 1600);
}

TEST(MarketClearFilter, EdgeCases) {
  MarketClearSeen seen{{"HK", 5000}};
  // An older notice is dropped; repeated entries of one push pass once; sub-markets are independent
  // and compared byte for byte.
  std::vector<SubMarketTime> push{{"HK", 4000}, {"SH", 7}, {"SH", 7}, {"hk", 1}, {"HK", 5600}};
  EXPECT_EQ(market_clear_filter(push, seen), (Strings{"SH", "hk", "HK"}));
  EXPECT_EQ(seen.at("HK"), 5600);
  EXPECT_EQ(seen.at("SH"), 7);
  EXPECT_EQ(market_clear_filter({}, seen), Strings{});
}

TEST(MarketClearFilter, ExtremeTimestampsDoNotOverflow) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  MarketClearSeen seen{{"A", lo}, {"B", hi}};
  // The signed difference wraps: hi - lo is -1, lo - hi is 1; both are below 600.
  EXPECT_EQ(market_clear_filter({{"A", hi}, {"B", lo}}, seen), Strings{});
  EXPECT_EQ(seen.at("A"), lo);
}

}  // namespace
}  // namespace engine::ws::binary
