/*
 * Checks that the JSON forms go through the same parsers and names as plain text, including
 * aliases and unknown codes.
 */
#include "engine/components/markets/markets_json.h"

#include <gtest/gtest.h>

namespace engine::components::markets {
namespace {

namespace json = util::json;

TEST(MarketsJson, ReadAnyTextAndWriteTheName) {
  EXPECT_EQ(json::read_json<Market>(R"("OSL")").value(), Market(Market::Code::OSL));
  EXPECT_EQ(json::read_json<Market>(R"("BJ")").value(), Market::other("BJ"));
  EXPECT_EQ(json::read_json<MarketRegion>(R"("SZ")").value(), MarketRegion(MarketRegion::Code::CN));
  EXPECT_EQ(json::read_json<Currency>(R"("XYZ")").value(), Currency::other("XYZ"));
  EXPECT_EQ(json::read_json<Currency>(R"("GBX")").value(), Currency(Currency::Code::GBX));
  // Only the JSON type can make a read fail; an unknown string still succeeds.
  EXPECT_EQ(json::read_json<Currency>("1").error(), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(json::to_json(parse_market_region("OSL")), R"("VAHK")");
  // The four-byte text was already lost in parsing, so an empty string is written.
  EXPECT_EQ(json::to_json(parse_currency("ABCD")), R"("")");
  EXPECT_EQ(json::to_json(Market::other("hk")), R"("hk")");
}

}  // namespace
}  // namespace engine::components::markets
