/*
 * Checks the texts of option rows by filling a StockStore with an option and its underlying and
 * running add_option_entries on the two records. OptionSetup describes a complete call; a test
 * changes the fields it cares about, and entries() turns the setup into a map from key to text.
 * The tests that build rows set the wall clock first, because the day count, and through it the
 * greeks, depends on the current date. Expected greeks come from a CSV file, the other
 * expectations are written in the tests.
 */
#include "engine/components/portfolio/option_entries.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/app/labels.h"
#include "engine/runtime/clock.h"

namespace engine::components::portfolio {
namespace {

using namespace std::chrono;
using util::Decimal;

Decimal d(const std::string& text) { return Decimal::from_literal(text); }
// The parse result is dereferenced unchecked, so the text must be a valid counter id.
stock::Counter counter(const char* text) { return *stock::parse_counter(text); }

// 2026-03-02 at 07:00 UTC-05:00.
const runtime::WallTime kNow = sys_days(year{2026} / 3 / 2) + hours(12);

// Writes the day as YYYYMMDD with leading zeros, the form remaining_days accepts: 1 April 2026
// becomes "20260401".
std::string date_text(sys_days day) {
  const year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

// The defaults are a call slightly in the money, 30 days before expiry when the clock stands at
// kNow. An empty optional plays the part of a value absent from the live record.
struct OptionSetup {
  std::string direction = "C";
  std::optional<Decimal> option_last = d("3.2");
  std::optional<Decimal> underlying_last = d("150.25");
  std::optional<Decimal> strike = d("150");
  std::optional<Decimal> iv = d("0.35");
  std::optional<Decimal> dividend = d("0.5");
  std::string expire_date = "20260401";
  bool with_underlying_id = true;
  bool with_option_stock = true;
};

// Apart from the underlying's id, the holding does not follow the setup. Its strike and due date
// texts stay "150" and "2026-04-01" even when a test changes the strike or expiry, because
// computed values read those from the live record.
api::UsOption holding(const OptionSetup& s) {
  api::UsOption h;
  h.counter_id = counter("OP/US/AAPL260401C150000");
  if (s.with_underlying_id) h.underlying_counter_id = counter("ST/US/AAPL");
  h.underlying_counter_id_name = "Apple";
  h.underlying_stock_code = "AAPL";
  h.type = "Call";
  h.strike_price = "150";
  h.due_date = "2026-04-01";
  return h;
}

// Runs one setup through the store and returns its entries by key, checking on the way what must
// hold for every row: the reserved capacity and the absence of duplicate keys.
std::map<std::string, std::string> entries(const OptionSetup& s, Decimal rate = d("0.045")) {
  stock::StockStore store;
  const auto h = holding(s);
  if (s.with_option_stock)
    store.update_stock(h.counter_id, [&](stock::Stock& st) {
      st.trading.data.last_done = s.option_last;
      // std::get throws unless the extra data already holds OptionData, so this relies on the
      // store creating that kind for an option counter.
      auto& o = std::get<stock::OptionData>(st.extra_data.edit());
      o.strike_price = s.strike;
      o.expire_date = s.expire_date;
      o.direction = s.direction;
      o.implied_volatility = s.iv;
      o.dividend_to_expire = s.dividend;
      o.open_interest = d("1200");
      return stock::StockChanges{{1, ""}};
    });
  store.update_stock(counter("ST/US/AAPL"), [&](stock::Stock& st) {
    st.trading.data.last_done = s.underlying_last;
    return stock::StockChanges{{1, ""}};
  });
  ExtraEntries extra;
  // Without an underlying id there is nothing to look up, and a null record is passed.
  add_option_entries(extra, h, store.get(h.counter_id),
                     h.underlying_counter_id ? store.get(*h.underlying_counter_id) : nullptr, rate);
  EXPECT_GE(extra.capacity(), kOptionExtraCapacity);
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : extra) {
    // emplace refuses a key it already has; without this check the map would silently hide an
    // entry appended twice.
    EXPECT_TRUE(out.emplace(k, v.as_string()).second) << "twice: " << k;
  }
  return out;
}

// The environment variable gives the source root; without it the path is relative to the working
// directory.
std::string greeks_path() {
  if (const char* root = std::getenv("MC_SOURCE_DIR"))
    return std::string(root) + "/engine/components/portfolio/testdata/option_greeks.csv";
  return "testdata/option_greeks.csv";
}

// The columns are direction, underlying price, dividend, strike, volatility, rate and days, then
// the expected delta, theta, gamma, vega and rho as text. Comparing texts also covers the rounding
// to three places.
TEST(OptionEntries, GreeksMatchHighPrecisionValues) {
  runtime::ClockControl clock;
  clock.set_wall_time(kNow);
  std::ifstream in(greeks_path());
  ASSERT_TRUE(in) << greeks_path();
  std::string line;
  // The first line holds the column names and is dropped.
  std::getline(in, line);
  int rows = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> c;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) c.push_back(cell);
    ASSERT_EQ(c.size(), 12u) << line;
    OptionSetup s;
    s.direction = c[0] == "C" ? "C" : "P";
    s.underlying_last = d(c[1]);
    s.dividend = d(c[2]);
    s.strike = d(c[3]);
    s.iv = d(c[4]);
    // The day count is turned into an expiry date relative to the clock's date, so remaining_days
    // must give the same number back: 30 becomes 20260401.
    s.expire_date = date_text(sys_days(year{2026} / 3 / 2) + days(std::stoi(c[6])));
    auto e = entries(s, d(c[5]));
    EXPECT_EQ(e["remaining_days"], c[6]) << line;
    const char* keys[] = {"delta", "theta", "gamma", "vega", "rho"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e[keys[i]], c[7 + i]) << keys[i] << " of " << line;
    ++rows;
  }
  // A file with a header and no data would otherwise pass without comparing anything.
  EXPECT_GE(rows, 8);
}

TEST(OptionEntries, EntriesOfACall) {
  runtime::ClockControl clock;
  clock.set_wall_time(kNow);
  auto e = entries(OptionSetup{});
  // Six texts from the holding, thirteen computed keys and "implied_volatility_str". The size is
  // checked before the lookups below, since operator[] adds a missing key.
  EXPECT_EQ(e.size(), 20u);
  const std::map<std::string, std::string> expected = {
      {"underlying_counter_id", "ST/US/AAPL"},
      {"underlying_counter_id_name", "Apple"},
      {"short_name", "AAPL Call"},
      {"short_code", "2026-04-01 150"},
      {"strike_price", "150"},
      {"due_date", "2026-04-01"},
      {"remaining_days", "30"},
      {"remaining_days_str", "30 " + app::label_text("Days")},
      {"premium", "0.0196339434276206322795341098"},  // (150 + 3.2 - 150.25) / 150.25
      {"premium_str", "1.96%"},
      {"implied_volatility", "0.35"},
      {"implied_volatility_str", "35.00%"},
      {"open_interest", "1200"},
      {"intrinsic_value", "0.25"},
      {"time_value", "2.95"},
  };
  for (const auto& [k, v] : expected) EXPECT_EQ(e[k], v) << k;
}

// Probes both sides of the day change, one nanosecond apart, then the singular and plural words
// and several unreadable dates. The greeks flag is false only for the expired contract.
TEST(OptionEntries, DayCountAtUtcMinusFive) {
  runtime::ClockControl clock;
  const auto midnight = sys_days(year{2026} / 3 / 2) + hours(5);  // 00:00 at UTC-05:00
  const struct {
    runtime::WallTime now;
    const char* expiry;
    const char* days;
    const char* text;
    bool greeks;
  } cases[] = {
      {midnight, "20260302", "0", "0 Day", true},
      {midnight - nanoseconds(1), "20260302", "1", "1 Day", true},
      {midnight, "20260301", "-1", "Stock.Expired", false},
      {midnight, "20260304", "2", "2 Days", true},
      {midnight, "2026032", "--", "--", true},    // not eight digits: day count 0 for the greeks
      {midnight, "2026-3-2", "--", "--", true},
      {midnight, "20260230", "--", "--", true},   // no such date
      {midnight, "２0260302", "--", "--", true},
  };
  for (const auto& c : cases) {
    clock.set_wall_time(c.now);
    OptionSetup s;
    s.expire_date = c.expiry;
    auto e = entries(s);
    EXPECT_EQ(e["remaining_days"], c.days) << c.expiry;
    std::string text = c.text;
    // The table holds label keys, not final words. "2 Days" is split at the blank and only "Days"
    // goes through label_text; a text without a blank is a label key as a whole, except "--".
    if (auto blank = text.find(' '); blank != std::string::npos)
      text = text.substr(0, blank + 1) + app::label_text(text.substr(blank + 1));
    else if (text != "--")
      text = app::label_text(text);
    EXPECT_EQ(e["remaining_days_str"], text) << c.expiry;
    EXPECT_EQ(e["delta"] != "--", c.greeks) << c.expiry;
  }
}

TEST(OptionEntries, MissingInputsGiveDashes) {
  runtime::ClockControl clock;
  clock.set_wall_time(kNow);
  const char* computed[] = {"remaining_days", "remaining_days_str", "premium", "premium_str", "implied_volatility",
                            "open_interest", "intrinsic_value", "time_value", "delta", "theta", "gamma", "vega",
                            "rho"};
  {
    // Both prices exist in the store, yet the missing id alone must turn every computed value into
    // a dash.
    OptionSetup s;
    s.with_underlying_id = false;
    auto e = entries(s);
    EXPECT_EQ(e["underlying_counter_id"], "--");
    for (const char* k : computed) EXPECT_EQ(e[k], "--") << k;
    // An absent key, not a dash. contains() is used because operator[] would insert the key and
    // spoil the size check that follows.
    EXPECT_FALSE(e.contains("implied_volatility_str"));
    EXPECT_EQ(e.size(), 19u);
  }
  {
    OptionSetup s;
    s.with_option_stock = false;
    auto e = entries(s);
    for (const char* k : computed) EXPECT_EQ(e[k], "--") << k;
  }
  const char* greeks[] = {"delta", "theta", "gamma", "vega", "rho"};
  // Zero and absent volatility both rule out the greeks, which need a positive one. They differ in
  // the percentage text, and the premium, which does not use volatility, stays the same.
  for (auto iv : {std::optional<Decimal>(d("0")), std::optional<Decimal>()}) {
    OptionSetup s;
    s.iv = iv;
    auto e = entries(s);
    for (const char* k : greeks) EXPECT_EQ(e[k], "--") << k;
    EXPECT_EQ(e["implied_volatility_str"], iv ? "0.00%" : "--");
    EXPECT_EQ(e["premium_str"], "1.96%");
  }
  {
    OptionSetup s;
    // The intrinsic value is 0 - 150, raised to 0. For the greeks the spot becomes 0 - 0.5 = -0.5,
    // and the logarithm of a negative ratio is NaN, which carries through to gamma.
    s.underlying_last = d("0");  // no premium; the greeks divide by zero
    auto e = entries(s);
    EXPECT_EQ(e["premium"], "--");
    EXPECT_EQ(e["premium_str"], "--");
    EXPECT_EQ(e["intrinsic_value"], "0");
    EXPECT_EQ(e["gamma"], "NaN");
  }
  {
    OptionSetup s;
    // Premium and time value need the option's own price; the intrinsic value needs only strike
    // and underlying, so it remains.
    s.option_last.reset();
    auto e = entries(s);
    EXPECT_EQ(e["premium"], "--");
    EXPECT_EQ(e["time_value"], "--");
    EXPECT_EQ(e["intrinsic_value"], "0.25");
  }
}

// Ties go away from zero on both sides: 0.01235 is 1.235 percent and gives 1.24, its negative
// -1.24. 0.00005 reaches 0.01% by plain rounding, 0.00004 only by the smallest-step rule.
TEST(OptionEntries, PremiumPercentRounding) {
  const struct {
    const char* premium;
    const char* text;
  } cases[] = {
      {"0.00004", "0.01%"}, {"-0.00004", "-0.01%"}, {"0", "0.00%"},       {"0.00005", "0.01%"},
      {"0.012345", "1.23%"}, {"0.012350", "1.24%"}, {"-0.01235", "-1.24%"}, {"2", "200.00%"},
  };
  for (const auto& c : cases) EXPECT_EQ(premium_percent_text(d(c.premium)), std::optional<std::string>(c.text)) << c.premium;
  // 2^96 - 1, the largest 96-bit whole number; a hundred times it does not fit, so there is no
  // text.
  EXPECT_FALSE(premium_percent_text(d("79228162514264337593543950335")));
}

}  // namespace
}  // namespace engine::components::portfolio
