/*
 * Checks the portfolio decimal helpers mostly with tables of inputs and expected texts, looped
 * over so that a failing row names its input. Amounts are written as decimal literals, and many
 * results are compared as text because equality of decimals ignores trailing zeros while the text
 * shows the scale. Overflow is provoked with the largest decimal: the checked form must give no
 * value, and where the plain form is tried it must throw a fault. The last test sets the engine
 * clock before it asks whether a window is open.
 */
#include "engine/components/portfolio/value_helpers.h"

#include <chrono>

#include <gtest/gtest.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/fault.h"

namespace engine::components::portfolio {
namespace {

Decimal d(const char* text) { return Decimal::from_literal(text); }
const Currency hkd(Currency::Code::HKD);
const Currency usd(Currency::Code::USD);
// 2^96 − 1 at scale 0, the largest decimal. Adding 1, or multiplying by anything above 1, no
// longer fits, so it drives the overflow cases below.
const Decimal kMax = d("79228162514264337593543950335");

std::string text_of(const util::json::Value& v) { return v.as_string(); }

// The percent rows cover both ways to reach "0.01%": 0.0001 × 100 is exactly 0.01, while 0.00009 ×
// 100 = 0.009 would cut to 0.00 and is lifted because the ratio is not zero. A zero written as
// 0.000 stays "0.00%".
TEST(PortfolioText, TruncationAndPercentages) {
  const struct {
    const char* ratio;
    const char* text;
  } percents[] = {
      {"0.00001", "0.01%"}, {"-0.00001", "-0.01%"}, {"0", "0.00%"},          {"0.123456", "12.34%"},
      {"-0.123456", "-12.34%"}, {"-0.5", "-50.00%"}, {"1", "100.00%"},        {"0.0001", "0.01%"},
      {"0.00009", "0.01%"},  {"-0.000099", "-0.01%"}, {"0.000", "0.00%"},
  };
  for (const auto& c : percents) {
    EXPECT_EQ(format_percent_value(d(c.ratio)), c.text) << c.ratio;
    EXPECT_EQ(format_percent_value_checked(d(c.ratio)), std::optional<std::string>(c.text)) << c.ratio;
  }
  // The percentage needs kMax × 100, which overflows.
  EXPECT_FALSE(format_percent_value_checked(kMax));
  EXPECT_THROW(format_percent_value(kMax), engine::Fault);

  const struct {
    std::optional<Decimal> numerator;
    Decimal denominator;
    const char* text;
  } ratios[] = {
      {d("1"), d("3"), "33.33%"},
      {d("1"), d("0"), "--"},
      {d("1"), d("-2"), "--"},
      {std::nullopt, d("2"), "--"},
      {d("0.000001"), d("1"), "0.01%"},
      {kMax, d("1"), "--"},   // the quotient fits, its percentage does not
      {kMax, d("0.5"), "--"},  // the quotient does not fit
      {d("-1"), d("8"), "-12.50%"},
  };
  for (const auto& c : ratios)
    EXPECT_EQ(optional_ratio_percent_text(c.numerator, c.denominator), c.text)
        << (c.numerator ? c.numerator->to_string() : "none") << " / " << c.denominator.to_string();

  // -0.004 cuts to a zero that prints without a minus sign. kMax keeps scale 0, since two decimals
  // would need a mantissa a hundred times larger.
  const struct {
    std::optional<Decimal> in;
    const char* out;  // "none" for absent
  } truncations[] = {
      {d("2.999"), "2.99"}, {d("7"), "7.00"}, {d("-0.019"), "-0.01"}, {d("12.3"), "12.30"},
      {std::nullopt, "none"}, {d("-0.004"), "0.00"}, {kMax, "79228162514264337593543950335"},
  };
  for (const auto& c : truncations) {
    auto r = truncate_optional_decimal_2(c.in);
    EXPECT_EQ(r ? r->to_string() : "none", c.out);
  }
  EXPECT_EQ(text_of(optional_decimal_text(std::nullopt)), "--");
  EXPECT_EQ(text_of(optional_decimal_text(d("1.50"))), "1.50");
  EXPECT_EQ(decimal_to_string(d("0")), "0");

  // 0.0005 and -0.0005 sit on the half and go away from zero. 2.0 prints as "2" because the scale
  // is not raised, and 1e30 lies above the decimal limit of about 7.9e28, so the float's own text
  // is used.
  const struct {
    double in;
    const char* out;
  } floats[] = {
      {0.12345, "0.123"}, {0.0005, "0.001"}, {1.5, "1.5"}, {-0.0005, "-0.001"}, {2.0, "2"},
      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "inf"}, {1e30, "1e30"},
  };
  for (const auto& c : floats) EXPECT_EQ(text_of(float_text_value(c.in)), c.out) << c.in;
}

TEST(PortfolioArithmetic, SignClassAndAddition) {
  // {"-5", "-1"} gives 2 although a is below b, and {"5", "-1"} gives 2 although a is above b: the
  // test for a negative b comes first.
  const struct {
    const char* a;
    const char* b;
    int cls;
  } classes[] = {{"5", "-1", 2}, {"-5", "-1", 2}, {"5", "1", 3}, {"0", "0", 0}, {"-1", "0", 0}, {"1", "1", 1}, {"0", "2", 1}};
  for (const auto& c : classes) EXPECT_EQ(decimal_sign_class(d(c.a), d(c.b)), c.cls) << c.a << " " << c.b;
  EXPECT_EQ(decimal_add(d("1.5"), d("2")).to_string(), "3.5");
  EXPECT_FALSE(decimal_add_checked(kMax, d("1")));
  EXPECT_THROW(decimal_add(kMax, d("1")), engine::Fault);
}

TEST(PortfolioConversion, RatePairsAndSums) {
  // The bid is 7.8 and the offer 7.9, so the result shows which side was used: -10 × 7.9 = -79.0,
  // 10 × 7.8 = 78.0.
  const RatePair pair{d("7.8"), d("7.9")};
  EXPECT_EQ(convert_with_rate_pair(pair, d("-10")).to_string(), "-79.0");
  EXPECT_EQ(convert_with_rate_pair(pair, d("10")).to_string(), "78.0");
  EXPECT_EQ(convert_with_rate_pair(pair, d("0")), Decimal{});
  EXPECT_FALSE(convert_with_rate_pair_checked(pair, kMax));

  const RateTable rates{{hkd, {d("0.128"), d("0.129")}}};
  EXPECT_EQ(convert_amount_truncated(rates, hkd, d("10.5")).to_string(), "1.34");  // 1.344 cut
  // Without a pair the result is a plain 0, not raised to "0.00".
  EXPECT_EQ(convert_amount_truncated(rates, usd, d("10.5")).to_string(), "0");
  EXPECT_EQ(convert_amount_truncated_checked(rates, hkd, d("10")), d("1.28"));

  // A negative slice takes the offer: -2 × 7.9 = -15.8. The initialiser order is amount, color,
  // name, pre.
  api::ChartItem item{d("-2"), "#fff", "Stocks", "50%"};
  auto converted = convert_chart_item(pair, item);
  EXPECT_EQ(converted.amount.to_string(), "-15.8");
  EXPECT_EQ(converted.name, "Stocks");
  EXPECT_EQ(converted.pre, "50%");
  EXPECT_EQ(converted.color, "#fff");

  SumMap sums;
  sum_map_add(sums, hkd, d("100"));
  sum_map_add(sums, usd, d("10"));
  sum_map_add(sums, hkd, d("0.5"));
  EXPECT_EQ(sums.at(hkd).to_string(), "100.5");
  // 100.5 × 0.128 = 12.8640. The product keeps all four decimals, as the sum is not truncated; the
  // next line compares by value, so 12.864 matches too.
  EXPECT_EQ(render_sum_map_values(sums, rates).to_string(), "12.8640");  // USD has no pair: left out
  EXPECT_EQ(render_sum_map_values_checked(sums, rates), d("12.864"));

  const SumMap a{{hkd, d("1")}};
  const SumMap b{{hkd, d("2")}, {usd, d("3")}};
  EXPECT_EQ(render_sum_by_currency_a(a, b), (SumMap{{hkd, d("3")}, {usd, d("3")}}));
  // Guards against the sum being written into the left operand.
  EXPECT_EQ(a.at(hkd), d("1"));
  EXPECT_EQ(render_sum_by_currency_b(a, b), (SumMap{{hkd, d("3")}, {usd, d("3")}}));

  SumMap full{{hkd, kMax}};
  EXPECT_FALSE(sum_map_add_checked(full, hkd, d("1")));
  // A refused addition must leave the old total in place.
  EXPECT_EQ(full.at(hkd), kMax);
  EXPECT_FALSE(render_sum_by_currency_a_checked(full, full));
  EXPECT_THROW(sum_map_add(full, hkd, d("1")), engine::Fault);
}

struct Row {
  Currency currency;
  int n;
};

TEST(PortfolioTotals, FiveMapsByRowAndFourByFundHolding) {
  const std::vector<Row> rows{{hkd, 1}, {usd, 2}, {hkd, 3}};
  // The five amounts are n, 10n, 100n, 0 and -n, so a total that landed in the wrong map would
  // show. For HKD, n is 1 and 3: the first map holds 4 and the last -4.
  auto amounts = [](const Row& r) {
    return RowAmounts{r.currency, {Decimal(r.n), Decimal(r.n * 10), Decimal(r.n * 100), Decimal(0), Decimal(-r.n)}};
  };
  auto b = render_totals_by_currency_b(rows, amounts);
  // The pointers refer into `rows`, which must outlive them.
  std::vector<const Row*> refs{&rows[0], &rows[1], &rows[2]};
  auto a = render_totals_by_currency_a(refs, amounts);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b[0].at(hkd), Decimal(4));
  EXPECT_EQ(b[2].at(usd), Decimal(200));
  EXPECT_EQ(b[4].at(hkd), Decimal(-4));
  EXPECT_EQ(render_totals_by_currency_b_checked(rows, amounts), std::optional(b));

  api::UTHold h1;
  h1.currency = hkd;
  h1.amount = d("10");
  h1.sum_recent_profit = d("1");
  h1.holding_profit = d("2");
  h1.recent_profit = d("3");
  api::UTHold h2 = h1;
  h2.currency = usd;
  // h1 is passed twice, so the HKD totals are doubled (10 + 10 = 20, 3 + 3 = 6) while USD holds h2
  // alone.
  auto c = render_totals_by_currency_c({h1, h1, h2});
  EXPECT_EQ(c[0].at(hkd), d("20"));
  EXPECT_EQ(c[1].at(hkd), d("2"));
  EXPECT_EQ(c[2].at(usd), d("2"));
  EXPECT_EQ(c[3].at(hkd), d("6"));
  EXPECT_EQ(render_totals_by_currency_c_checked({h1, h1, h2}), std::optional(c));
}

TEST(PortfolioStatus, QuotePairAndRiskLevels) {
  EXPECT_EQ(positive_quote_pair(d("2"), d("1")), (QuotePair{d("2"), d("1")}));
  EXPECT_FALSE(positive_quote_pair(d("0"), d("1")));
  EXPECT_FALSE(positive_quote_pair(std::nullopt, d("1")));
  EXPECT_FALSE(positive_quote_pair(d("2"), d("-1")));
  // Any type with these two members fits the template, which forwards to the two-argument form.
  struct Quote {
    std::optional<Decimal> last_done;
    std::optional<Decimal> prev_close;
  };
  EXPECT_TRUE(positive_quote_pair(Quote{d("1"), d("1")}));

  using api::RiskLevel;
  // With base 100 and floor 50 the limits are 150, 120, 100 and 50. 150 meets its limit and gives
  // MiddleLow; 100 is not above the base and drops to Warning. With v = -1 and a = -5 the sign
  // class is 2, so the row is not Safe and falls through to Danger.
  const struct {
    const char* v;
    const char* a;
    bool flag;
    RiskLevel level;
  } cases[] = {
      {"130", "200", false, RiskLevel::Middle},     {"150", "200", false, RiskLevel::MiddleLow},
      {"101", "200", false, RiskLevel::MiddleHigh}, {"100", "200", false, RiskLevel::Warning},
      {"40", "200", false, RiskLevel::Danger},      {"130", "100", false, RiskLevel::Safe},
      {"130", "200", true, RiskLevel::Danger},      {"0", "0", false, RiskLevel::Safe},
      {"-1", "-5", false, RiskLevel::Danger},
  };
  for (const auto& c : cases) {
    RiskStatusInputs in{d(c.v), d(c.a), d("100"), d("50"), d("7"), d("8"), usd, c.flag};
    auto r = risk_status_record(in);
    EXPECT_EQ(r.level, c.level) << c.v << " " << c.a;
    EXPECT_EQ(risk_status_record_checked(in), std::optional(r));
    EXPECT_FALSE(r.optional_1);
    EXPECT_EQ(r.extra_2, d("8"));
    EXPECT_EQ(r.currency, usd);
  }
  // The reference exceeds the value and the value exceeds the base, so the 1.5 test is reached:
  // 6e28 × 1.5 = 9e28 is over the limit.
  const RiskStatusInputs huge{d("70000000000000000000000000000"), kMax, d("60000000000000000000000000000"),
                              d("0"), d("0"), d("0"), usd, false};
  EXPECT_FALSE(risk_status_record_checked(huge));  // q × 1.5 does not fit
}

TEST(LiquidationWindow, OpenFromStartUntilEndAtUtcPlusEight) {
  using namespace std::chrono;
  runtime::ClockControl clock;
  // Both next-close times are 0, an empty interval that excludes no moment, so only the time of
  // day decides.
  api::AccountOverviewLiquidationList entry{"HK", api::TimeOfDay::of(9, 0), api::TimeOfDay::of(16, 0), 0, 0};
  // 2024-01-02 at UTC+08:00 is 2024-01-01T16:00Z + the local time.
  const auto local = [](int h, int m, int s) {
    return sys_days(year(2024) / January / 2) + hours(h) + minutes(m) + seconds(s) - hours(8);
  };
  // 1704168000 is 12:00 local on that day (04:00Z). Both intervals include their start and exclude
  // their end: 16:00:00 is closed, and a next-close interval ending exactly now no longer blocks.
  const struct {
    int h, m, s;
    std::int64_t next_close_start, next_close_end;
    bool open;
  } cases[] = {
      {15, 59, 59, 0, 0, true},
      {16, 0, 0, 0, 0, false},
      {9, 0, 0, 0, 0, true},
      {8, 59, 59, 0, 0, false},
      {12, 0, 0, 1704168000 - 10, 1704168000 + 10, false},  // inside the next-close interval
      {12, 0, 0, 1704168000 + 1, 1704168000 + 10, true},    // before it
      {12, 0, 0, 1704168000 - 10, 1704168000, true},        // at its end
  };
  for (const auto& c : cases) {
    clock.set_wall_time(local(c.h, c.m, c.s));
    entry.next_close_start = c.next_close_start;
    entry.next_close_end = c.next_close_end;
    EXPECT_EQ(liquidation_window_open(entry), c.open) << c.h << ":" << c.m << ":" << c.s;
  }
  clock.set_wall_time(local(12, 0, 0));
  // Clears the interval left by the last row, so that the result depends on the reversed hours
  // alone.
  entry.next_close_start = entry.next_close_end = 0;
  entry.start_at = api::TimeOfDay::of(16, 0);
  entry.end_at = api::TimeOfDay::of(9, 0);
  EXPECT_FALSE(liquidation_window_open(entry));  // a window that starts after it ends is never open
}

}  // namespace
}  // namespace engine::components::portfolio
