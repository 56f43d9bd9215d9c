/*
 * Checks the mapping between text and value in both directions for markets, regions and
 * currencies: a text goes through a parser, and the result is examined through its code, name,
 * equality, hash or formatted form. Matching is case-sensitive. A text that matches no code
 * becomes the other variant, which keeps the text if it fits (four bytes for markets and regions,
 * three for currencies) and is empty if it does not. Numeric code values are checked as well, so
 * reordering an enum fails here.
 */
#include "engine/components/markets/market.h"

#include <type_traits>
#include <unordered_set>

#include <gtest/gtest.h>

#include "engine/components/markets/currency.h"

namespace engine::components::markets {
namespace {

// Rules out members such as std::string in these types; adding one would stop this file from
// compiling.
static_assert(std::is_trivially_copyable_v<Market>);
static_assert(std::is_trivially_copyable_v<MarketRegion>);
static_assert(std::is_trivially_copyable_v<Currency>);

TEST(Market, ParsesEveryCodeAndNamesItBack) {
  // Position matters: entry i must parse to code i + 1, so HK is 1 and NA, the 24th entry, is 24.
  // Inserting a text in the middle shifts the number expected of those after it.
  const char* codes[] = {"HK", "US", "SH", "SZ", "SG", "OSL", "HAS", "AU", "JP", "UK", "DE", "CA",
                         "MY", "PH", "KR", "TH", "ID", "TR", "KY", "EU", "PL", "IT", "TW", "NA"};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    const Market m = parse_market(codes[i]);
    EXPECT_EQ(static_cast<int>(m.code()), static_cast<int>(i + 1)) << codes[i];
    EXPECT_EQ(market_name(m), codes[i]);
  }
}

TEST(Market, UnknownTextsAreOtherHoldingAtMostFourBytes) {
  // VAHK is a region code but not a market code, so as a market it is merely held text. ABCDE has
  // five bytes, one too many, and is held as empty.
  struct Case {
    std::string_view text;
    std::string_view held;
  } cases[] = {{"hk", "hk"}, {"BJ", "BJ"}, {"VAHK", "VAHK"}, {"ABCDE", ""}, {"", ""}, {"--", "--"}};
  for (const auto& c : cases) {
    const Market m = parse_market(c.text);
    EXPECT_TRUE(m.is_other()) << c.text;
    EXPECT_EQ(market_name(m), c.held) << c.text;
  }
  EXPECT_EQ(parse_market("ABCDE"), parse_market(""));
  EXPECT_NE(parse_market("XX"), parse_market("YY"));
  // A default market is therefore the other variant holding two dashes, not one holding the empty
  // text.
  EXPECT_EQ(Market(), parse_market("--"));
}

TEST(MarketRegion, ParsesCodesAndAliases) {
  struct Case {
    std::string_view text;
    MarketRegion::Code code;
  } cases[] = {
      {"HK", MarketRegion::Code::HK},   {"US", MarketRegion::Code::US},
      {"CN", MarketRegion::Code::CN},   {"SH", MarketRegion::Code::CN},
      {"SZ", MarketRegion::Code::CN},   {"BJ", MarketRegion::Code::CN},
      {"VA", MarketRegion::Code::VAHK}, {"VAHK", MarketRegion::Code::VAHK},
      {"OSL", MarketRegion::Code::VAHK}, {"HAS", MarketRegion::Code::VAHK},
      {"NA", MarketRegion::Code::NA},   {"TW", MarketRegion::Code::TW},
      {"EU", MarketRegion::Code::EU},   {"IT", MarketRegion::Code::IT},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_market_region(c.text).code(), c.code) << c.text;
  // The alias is not remembered: once SH has become CN, the name gives CN back.
  EXPECT_EQ(market_region_name(parse_market_region("SH")), "CN");
  EXPECT_EQ(market_region_name(parse_market_region("OSL")), "VAHK");
  // Regions are numbered apart from markets: NA is 22 here but 24 as a market.
  EXPECT_EQ(static_cast<int>(MarketRegion::Code::NA), 22);
}

TEST(MarketRegion, OtherHoldsTextAndDefaultIsDashes) {
  EXPECT_EQ(market_region_name(parse_market_region("ABCD")), "ABCD");
  EXPECT_EQ(market_region_name(parse_market_region("ABCDE")), "");
  EXPECT_EQ(market_region_name(parse_market_region("hk")), "hk");
  EXPECT_EQ(market_region_default(), parse_market_region("--"));
  EXPECT_EQ(market_region_name(market_region_default()), "--");
  EXPECT_NE(parse_market_region("AB"), parse_market_region("CD"));
}

TEST(MarketRegion, HashesByTextSoEqualOthersAreOneKey) {
  // Four texts leave two keys, because both XY values are equal and SH parses to the same region
  // as CN.
  std::unordered_set<MarketRegion> set{parse_market_region("XY"), parse_market_region("XY"),
                                       parse_market_region("SH"), parse_market_region("CN")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(fmt::format("{}|{}", parse_market_region("BJ"), parse_market("OSL")), "CN|OSL");
}

TEST(Currency, ParsesAllCodes) {
  EXPECT_EQ(parse_currency("HKD").code(), Currency::Code::HKD);
  EXPECT_EQ(static_cast<int>(parse_currency("HKD").code()), 1);
  EXPECT_EQ(static_cast<int>(parse_currency("ZAR").code()), 37);
  EXPECT_EQ(currency_name(parse_currency("ZAR")), "ZAR");
  // 37 is the value of ZAR, the highest code tested; a code added above it is covered only once
  // this bound is raised.
  for (int i = 1; i <= 37; ++i) {
    const Currency c{static_cast<Currency::Code>(i)};
    EXPECT_EQ(parse_currency(currency_name(c)), c);
  }
  EXPECT_NE(parse_currency("GBX"), parse_currency("GBP"));
}

TEST(Currency, OtherHoldsAtMostThreeBytes) {
  EXPECT_TRUE(parse_currency("hkd").is_other());
  EXPECT_EQ(currency_name(parse_currency("hkd")), "hkd");
  EXPECT_EQ(parse_currency("--"), currency_default());
  EXPECT_EQ(currency_name(currency_default()), "--");
  // Four bytes fit a market but exceed the currency limit of three, so the text is dropped.
  EXPECT_EQ(currency_name(parse_currency("ABCD")), "");
  EXPECT_EQ(parse_currency("ABCD"), parse_currency(""));
  EXPECT_EQ(fmt::format("{}", parse_currency("XYZ")), "XYZ");
  std::unordered_set<Currency> set{parse_currency("XYZ"), parse_currency("XYZ"), parse_currency("USD")};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace engine::components::markets
