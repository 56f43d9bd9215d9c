/*
 * Checks rate tables built from small quote lists, then the cache of `ExchangeRates`, the region
 * index and the derivation between pence and pounds. `quote` makes the records, `build_rate_table`
 * or `lookup` turns them into a table, and `expect_table` compares it as text. Direct tables take
 * the quotes as they are; crossed tables divide by the asked currency's own quote with the sides
 * swapped, so bids divide by its offer and offers by its bid.
 */
#include "engine/components/exchange_rates/exchange_rates.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace engine::components::exchange_rates {
namespace {

Currency cur(std::string_view code) { return markets::parse_currency(code); }

// The arguments put both currencies first, while the braces follow the declared field order:
// average, base, bid, offer, other. The average is the midpoint, so 7.8 and 7.9 give 7.85.
ExchangeRate quote(std::string_view base, std::string_view other, double bid, double offer) {
  return ExchangeRate{(bid + offer) / 2, cur(base), bid, offer, cur(other)};
}

struct Expect {
  std::string_view currency;
  std::string_view bid;
  std::string_view offer;
};

// Checks the whole table: exactly these currencies with these values, compared as text so the
// 16-place cut is visible.
void expect_table(const RateTable& table, std::initializer_list<Expect> expected) {
  // The size check catches entries that were not listed; with distinct expected codes, equal sizes
  // and successful lookups mean the two sets are the same.
  EXPECT_EQ(table.size(), expected.size());
  for (const auto& e : expected) {
    auto it = table.find(cur(e.currency));
    ASSERT_NE(it, table.end()) << e.currency;
    // `normalize()` drops trailing zeros, so a quotient cut to 1.2820512820512820 is expected as
    // 1.282051282051282.
    EXPECT_EQ(it->second.bid.normalize().to_string(), e.bid) << e.currency;
    EXPECT_EQ(it->second.offer.normalize().to_string(), e.offer) << e.currency;
  }
}

const std::vector<ExchangeRate> kHkdRates = {quote("HKD", "USD", 7.8, 7.9), quote("HKD", "CNY", 1.08, 1.09)};

TEST(ExchangeRates, DirectTableOfTheBase) {
  expect_table(build_rate_table(kHkdRates, cur("HKD")),
               {{"USD", "7.8", "7.9"}, {"CNY", "1.08", "1.09"}, {"HKD", "1", "1"}});
}

TEST(ExchangeRates, CrossTableCutToSixteenPlaces) {
  // HKD is 1 / 7.9 and 1 / 7.8; CNY is 1.08 / 7.9 and 1.09 / 7.8. Dividing the bid by the larger
  // pivot keeps it below the offer. The CNY bid runs 0.13670886075949367..., so the expected
  // 0.1367088607594936 shows that digits are dropped, not rounded.
  expect_table(build_rate_table(kHkdRates, cur("USD")), {{"CNY", "0.1367088607594936", "0.1397435897435897"},
                                                         {"HKD", "0.1265822784810126", "0.1282051282051282"},
                                                         {"USD", "1", "1"}});
}

TEST(ExchangeRates, UnquotedCurrencyHoldsOnlyItself) {
  expect_table(build_rate_table(kHkdRates, cur("EUR")), {{"EUR", "1", "1"}});
  expect_table(build_rate_table({}, cur("GBP")), {{"GBP", "1", "1"}});
}

TEST(ExchangeRates, CrossGoesThroughTheFirstQuotingRecordOnly) {
  // CNY stays out of the USD table although a USD record quotes it, and KRW out of the JPY table
  // although a JPY record quotes it.
  const std::vector<ExchangeRate> rates = {quote("HKD", "USD", 7.8, 7.9), quote("USD", "CNY", 7.2, 7.3),
                                           quote("JPY", "KRW", 9, 9.1)};
  // USD is quoted by an HKD record: crossed through HKD; the USD-based record is not read.
  expect_table(build_rate_table(rates, cur("USD")),
               {{"HKD", "0.1265822784810126", "0.1282051282051282"}, {"USD", "1", "1"}});
  // JPY only appears as the base of a later record.
  expect_table(build_rate_table(rates, cur("JPY")), {{"JPY", "1", "1"}});
}

TEST(ExchangeRates, LaterRecordsReplaceEarlierOnes) {
  const std::vector<ExchangeRate> rates = {quote("HKD", "USD", 7.8, 7.9), quote("HKD", "USD", 7.7, 7.75)};
  expect_table(build_rate_table(rates, cur("HKD")), {{"USD", "7.7", "7.75"}, {"HKD", "1", "1"}});
}

TEST(ExchangeRates, PenceAndPoundsDeriveEachOther) {
  expect_table(build_rate_table({quote("HKD", "GBP", 10.5, 10.6)}, cur("HKD")),
               {{"GBP", "10.5", "10.6"}, {"GBX", "0.105", "0.106"}, {"HKD", "1", "1"}});
  expect_table(build_rate_table({quote("HKD", "GBX", 0.105, 0.106)}, cur("HKD")),
               {{"GBX", "0.105", "0.106"}, {"GBP", "10.5", "10.6"}, {"HKD", "1", "1"}});
  // With both quoted, neither is derived: GBX stays 0.2 and is not replaced by 10.5 / 100 = 0.105.
  expect_table(build_rate_table({quote("HKD", "GBP", 10.5, 10.6), quote("HKD", "GBX", 0.2, 0.3)}, cur("HKD")),
               {{"GBP", "10.5", "10.6"}, {"GBX", "0.2", "0.3"}, {"HKD", "1", "1"}});
  // The hundredth of a crossed rate is cut to 16 places again.
  expect_table(build_rate_table({quote("HKD", "USD", 7.8, 7.9), quote("HKD", "GBP", 10, 10)}, cur("USD")),
               {{"GBP", "1.2658227848101265", "1.282051282051282"},
                {"GBX", "0.0126582278481012", "0.0128205128205128"},
                {"HKD", "0.1265822784810126", "0.1282051282051282"},
                {"USD", "1", "1"}});
}

TEST(ExchangeRates, MissingRatesCountAsOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each side is replaced on its own: the NaN bid becomes 1 and the offer stays 7.9.
  expect_table(build_rate_table({quote("HKD", "USD", nan, 7.9)}, cur("HKD")), {{"USD", "1", "7.9"}, {"HKD", "1", "1"}});
  // A missing pivot makes the values divided by it 1; a missing numerator too.
  expect_table(build_rate_table({quote("HKD", "USD", 7.8, inf), quote("HKD", "CNY", nan, 1.09)}, cur("USD")),
               {{"HKD", "1", "0.1282051282051282"}, {"CNY", "1", "0.1397435897435897"}, {"USD", "1", "1"}});
}

TEST(ExchangeRates, ZeroPivotOrOverflowLeavesTheEntryOut) {
  // USD quoted at zero: nothing can be crossed through it, and no fault is raised.
  expect_table(build_rate_table({quote("HKD", "USD", 0, 0), quote("HKD", "CNY", 1.08, 1.09)}, cur("USD")),
               {{"USD", "1", "1"}});
  // Only the offer pivot is zero: every bid divides by it, so every entry is left out.
  expect_table(build_rate_table({quote("HKD", "USD", 7.8, 0), quote("HKD", "CNY", 1.08, 1.09)}, cur("USD")),
               {{"USD", "1", "1"}});
  // A quotient beyond the decimal range.
  expect_table(build_rate_table({quote("HKD", "USD", 1e-28, 1e-28), quote("HKD", "JPY", 5e28, 5e28),
                                 quote("HKD", "CNY", 1e-28, 2e-28)},
                                cur("USD")),
               {{"CNY", "1", "2"},
                {"HKD", "10000000000000000000000000000", "10000000000000000000000000000"},
                {"USD", "1", "1"}});
  // GBP from a GBX rate that cannot be multiplied by 100.
  expect_table(build_rate_table({quote("HKD", "GBX", 7e28, 7e28)}, cur("HKD")),
               {{"GBX", "70000000000000000000000000000", "70000000000000000000000000000"}, {"HKD", "1", "1"}});
}

TEST(ExchangeRates, LookupCachesOneSharedTablePerCurrency) {
  ExchangeRates rates(kHkdRates, {}, "lb");
  auto first = exchange_rate_lookup(rates, cur("USD"));
  auto second = exchange_rate_lookup(rates, cur("USD"));
  // Equal addresses show that the second call returned the cached table instead of building an
  // equal one.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*first, build_rate_table(kHkdRates, cur("USD")));
  EXPECT_NE(exchange_rate_lookup(rates, cur("HKD")).get(), first.get());
  EXPECT_EQ(rates.account_channel(), "lb");
}

TEST(ExchangeRates, ConcurrentLookupsSeeEqualTables) {
  ExchangeRates rates(kHkdRates);
  const char* codes[] = {"USD", "HKD", "CNY", "EUR"};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no growth moves
  // them.
  std::vector<std::shared_ptr<const RateTable>> seen(16);
  for (int t = 0; t < 16; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run; `t % 4`
    // hands each of the four codes to four threads.
    threads.emplace_back([&, t] { seen[t] = rates.lookup(cur(codes[t % 4])); });
  }
  for (auto& t : threads) t.join();
  // Compared by value, not by address: two threads may each build the same table before either
  // stores it.
  for (int t = 0; t < 16; ++t) EXPECT_EQ(*seen[t], build_rate_table(kHkdRates, cur(codes[t % 4])));
  auto again = rates.lookup(cur("USD"));
  EXPECT_EQ(again.get(), rates.lookup(cur("USD")).get());
}

struct CurrencyItem {
  Currency currency;
};

TEST(IndexByRegion, LaterCurrencyOfARegionWins) {
  const std::vector<CurrencyItem> items = {{cur("HKD")}, {cur("USD")}, {cur("CNH")}, {cur("CNY")}};
  const auto map = index_by_region(items);
  // CNH and CNY share region CN, so four items give three entries and CNY, the later one, stays.
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at(markets::parse_market_region("HK")), cur("HKD"));
  EXPECT_EQ(map.at(markets::parse_market_region("US")), cur("USD"));
  EXPECT_EQ(map.at(markets::parse_market_region("CN")), cur("CNY"));

  const auto others = index_by_region(std::vector<CurrencyItem>{{cur("CHF")}, {cur("ZAR")}});
  EXPECT_EQ(others.size(), 1u);
  EXPECT_EQ(others.at(markets::market_region_default()), cur("ZAR"));
}

// An overflowing product comes back as none, which makes `derive_rate_pair` leave the table alone.
std::optional<Decimal> times_100(const Decimal& r) { return r.checked_mul(Decimal{100}); }
std::optional<Decimal> hundredth_cut(const Decimal& r) { return (r * Decimal::from_scaled(1, 2)).trunc(16); }

TEST(DeriveRatePair, FillsTheMissingOneOfASourceAndTargetOnly) {
  const Currency gbp(Currency::Code::GBP);
  const Currency gbx(Currency::Code::GBX);
  auto d = [](const char* t) { return Decimal::from_literal(t); };
  struct Case {
    RateTable table;
    RateTable expected;
  };
  const Case cases[] = {
      {{{gbp, {d("0.5"), d("0.6")}}}, {{gbp, {d("0.5"), d("0.6")}}, {gbx, {d("0.005"), d("0.006")}}}},
      {{{gbx, {d("0.01"), d("0.02")}}}, {{gbx, {d("0.01"), d("0.02")}}, {gbp, {d("1.00"), d("2.00")}}}},
      {{{gbx, {d("1"), d("1")}}, {gbp, {d("7"), d("8")}}}, {{gbx, {d("1"), d("1")}}, {gbp, {d("7"), d("8")}}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    RateTable table = c.table;
    // Pence to pounds runs first. In the second case it puts GBP at 1.00 and 2.00, and the reverse
    // call then finds GBX occupied and changes nothing.
    derive_rate_pair(table, gbx, gbp, times_100);
    derive_rate_pair(table, gbp, gbx, hundredth_cut);
    EXPECT_EQ(table, c.expected);
    for (const auto& [currency, pair] : c.expected)  // the scales too: 1.00, 0.005
      EXPECT_EQ(table.at(currency).bid.to_string(), pair.bid.to_string());
  }
  // A rate that does not fit leaves the table unchanged.
  RateTable big{{gbx, {Decimal::from_literal("79228162514264337593543950335"), Decimal{1}}}};
  // The bid times 100 overflows. The offer of 1 would give 100, but a pair is stored whole or not
  // at all.
  derive_rate_pair(big, gbx, gbp, times_100);
  EXPECT_FALSE(big.contains(gbp));
  auto entry = rate_table_entry(big, gbp);
  EXPECT_FALSE(entry.occupied());
  // `insert` writes through to `big` itself, which the lookup below confirms.
  entry.insert(RatePair{Decimal{2}, Decimal{3}});
  EXPECT_EQ(big.at(gbp).offer, Decimal{3});
}

}  // namespace
}  // namespace engine::components::exchange_rates
