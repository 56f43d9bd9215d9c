/*
 * Checks which faults in the JSON fail the whole overview and which cost one element. The tests
 * start from a valid document, change one key through with_key and compare the error text exactly,
 * so a change of wording in the readers shows up here. Tables hold the accept and reject cases,
 * and separate checks follow for the values that were read. The tests of tolerant lists also
 * capture the log, because the INFO line is the only trace a dropped element leaves.
 */
#include "engine/components/portfolio/api/account_overview.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/record_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;

// Holds all 15 required keys with values that read, so an error after one change comes from that
// change. One update time is text and the other a number, which exercises both forms.
constexpr std::string_view account_json = R"({
  "account_no": "A1", "available_cash": "100.5", "channel_currency": "HKD", "credit_limit": "0",
  "credit_limit_update_time": "1700000000", "f_indicator": "NO", "initial_margin": "1", "interest_update_time": 0,
  "maintenance_margin": "1", "margin_call": "0", "margin_within_day": "0", "max_purchase": "1000", "t_times": 2,
  "today_pl": "12.5", "cash_balance": [
    {"currency": "HKD", "total_amount": "1", "balance": "1", "external_amount": "0", "frozen_buy_cash": "0"}]})";

// Carries "--" and "" in two of the optional figures, so each test that keeps this holding also
// shows that both are accepted.
constexpr std::string_view mmf_json = R"({"name": "Fund", "currency": "HKD", "total_balance": "10",
  "history_pl": "1.5", "seven_days_pl": "--", "last_pl": "", "last_pl_dt": "2024-01-01"})";

// Builds the smallest overview that reads, then applies the given key last, so it can replace one
// of the three required keys as well as add another. A nullopt value removes the key, which is how
// the "missing field" cases are made.
json::Value overview(std::string_view key, std::optional<std::string_view> value) {
  auto base = parsed(R"({"account_channel": "lb", "stockhold": {}})");
  base = with_key(std::move(base), "account", account_json);
  return with_key(std::move(base), key, value);
}

TEST(AccountOverview, TheThreeRequiredKeysAloneRead) {
  // The extra key holds nested values and a null to show that unknown keys are passed over
  // whatever they contain.
  auto r = read_account_overview(overview("unknown", R"({"x": [1, {"y": null}]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->account_channel, "lb");
  EXPECT_EQ(r->account.account_no, "A1");
  EXPECT_EQ(r->account.available_cash.to_string(), "100.5");
  EXPECT_EQ(r->account.credit_limit_update_time, 1700000000);
  EXPECT_EQ(r->account.today_pl, "12.5");
  ASSERT_EQ(r->account.cash_balance.size(), 1u);
  EXPECT_TRUE(r->stockhold.holdings.empty());
  // Equality with a default object checks the status of 0 together with the empty holdings.
  EXPECT_EQ(r->mmf, AccountOverviewMmf{});
  EXPECT_TRUE(r->liquidation.list.empty());
  EXPECT_TRUE(r->us_option.holdings.empty());
  EXPECT_TRUE(r->crypto_hold.holdings.empty());
}

TEST(AccountOverview, StrictPartsAndNullWrappers) {
  const struct {
    std::string_view key;
    std::optional<std::string_view> value;
    std::string error;  // empty: reads
  } cases[] = {
      {"stockhold", "null", "invalid type: null, expected struct AccountOverviewStockhold"},
      {"stockhold", R"({"holdings": null})", "invalid type: null, expected array with maybe-error elements"},
      {"stockhold", std::nullopt, "missing field `stockhold`"},
      {"account", std::nullopt, "missing field `account`"},
      {"account_channel", "null", "invalid type: null, expected a string"},
      {"us_option", "null", ""},
      {"crypto_hold", "null", ""},
      {"mmf", "null", ""},
      {"liquidation", "null", ""},
      {"us_option", R"({"holdings": {}})", "invalid type: map, expected array with maybe-error elements"},
      {"mmf", R"({"status": 256})", "invalid value: integer `256`, expected u8"},
      {"mmf", R"({"status": -1})", "invalid value: integer `-1`, expected u8"},
      {"mmf", R"({"status": "1"})", R"(invalid type: string "1", expected u8)"},
      {"mmf", R"({"status": null})", "invalid type: null, expected u8"},
      {"mmf", R"({"status": 1})", ""},
      {"liquidation", "[]", ""},  // the positional form: no list given
      {"liquidation", R"({"list": null})", "invalid type: null, expected array with maybe-error elements"},
  };
  // An empty expected error stands for success, so one comparison covers both outcomes.
  for (const auto& c : cases) {
    auto r = read_account_overview(overview(c.key, c.value));
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.key << " = " << c.value.value_or("(absent)");
  }
  // The table shows only that a status of 1 is accepted; this checks that the number is kept.
  auto one = read_account_overview(overview("mmf", R"({"status": 1})"));
  EXPECT_EQ(one->mmf.status, 1);
  EXPECT_EQ(read_account_overview(parsed("null")).error(), "invalid type: null, expected struct AccountOverview");
  // An array is read by position, so "lb" fills the channel and the required account is then
  // missing. The message counts all 7 fields, including the optional ones. By contrast "[]" reads
  // for the liquidation wrapper, whose single field is optional.
  EXPECT_EQ(read_account_overview(parsed(R"(["lb"])")).error(),
            "invalid length 1, expected struct AccountOverview with 7 elements");
}

// The last row puts the faulty balance first and a complete one second: the account must fail even
// though a readable balance follows.
TEST(AccountOverviewAccount, FieldRules) {
  const struct {
    std::string_view key;
    std::optional<std::string_view> value;
    std::string expected;  // "ok" when it reads
  } cases[] = {
      {"available_cash", R"("--")", "ok"},
      {"available_cash", R"("")", "ok"},
      {"available_cash", R"("1e3")", "ok"},
      {"available_cash", "null", "invalid type: null, expected a number or a string"},
      {"f_indicator", R"("YES")", "ok"},
      {"f_indicator", "1", "ok"},
      {"f_indicator", "true", "ok"},
      {"f_indicator", R"("maybe")", R"(invalid value: string "maybe", expected YES or NO)"},
      {"credit_limit_update_time", R"("--")", "ok"},
      {"t_times", R"("2")", R"(invalid type: string "2", expected i64)"},
      {"today_pl", "12.5", "invalid type: floating point `12.5`, expected a string"},
      {"cash_balance", std::nullopt, "missing field `cash_balance`"},
      {"cash_balance", R"([{"currency": "HKD", "total_amount": "1", "balance": "1", "external_amount": "0"},
                           {"currency": "USD", "total_amount": "1", "balance": "1", "external_amount": "0",
                            "frozen_buy_cash": "0"}])",
       "missing field `frozen_buy_cash`"},
  };
  for (const auto& c : cases) {
    // Parses the base afresh for each row, so no change carries over to the next.
    auto r = read_account_overview_account(with_key(parsed(account_json), c.key, c.value));
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.key;
  }
  // "ok" in the table says nothing about the value, so the interesting ones are read again here:
  // "1e3" is 1000, and "--" is 0 for both the decimal and the update time.
  auto a = read_account_overview_account(with_key(parsed(account_json), "available_cash", R"("1e3")"));
  EXPECT_EQ(a->available_cash, Decimal(1000));
  auto dash = read_account_overview_account(with_key(
      with_key(parsed(account_json), "available_cash", R"("--")"), "credit_limit_update_time", R"("--")"));
  EXPECT_EQ(dash->available_cash.to_string(), "0");
  EXPECT_EQ(dash->credit_limit_update_time, 0);
  auto yes = read_account_overview_account(with_key(parsed(account_json), "f_indicator", R"("YES")"));
  EXPECT_TRUE(yes->f_indicator);
  // The overview fails with its account.
  EXPECT_EQ(read_account_overview(overview("account", R"({"account_no": 1})")).error(),
            "invalid type: integer `1`, expected a string");
}

// Each row changes history_pl in a single holding. The overview must read in all six cases; what
// varies is whether the holding survives.
TEST(AccountOverviewMmf, HoldingsThatDoNotReadAreDroppedWithALine) {
  const struct {
    std::string_view key;
    std::optional<std::string_view> value;
    std::string history;  // the history_pl read, or the dropped element's error
  } cases[] = {
      {"history_pl", "12.0", "12"},
      {"history_pl", R"("12")", "12"},
      {"history_pl", R"("--")", "none"},
      {"history_pl", "12", "invalid type: integer `12`, expected an float or a string"},
      {"history_pl", "null", "invalid type: null, expected an float or a string"},
      {"history_pl", std::nullopt, "missing field `history_pl`"},
  };
  for (const auto& c : cases) {
    // Created anew for each row and before the read, so it holds the lines of this holding only.
    log::LogCapture capture;
    // The changed holding goes back to text to be placed inside the list. The text must keep 12.0
    // as a floating-point number, since the integer 12 would be dropped.
    std::string holding = util::json::to_text(with_key(parsed(mmf_json), c.key, c.value));
    auto r = read_account_overview(overview("mmf", "{\"holdings\": [" + holding + "]}"));
    ASSERT_TRUE(r) << r.error();
    auto lines = decode_lines(capture, log::Level::info);
    // No holding left means the row's text is the expected error, logged once; otherwise it is the
    // expected figure and nothing may be logged.
    if (r->mmf.holdings.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{std::string(skip_line) + c.history}) << c.value.value_or("-");
    } else {
      const auto& h = r->mmf.holdings[0].history_pl;
      EXPECT_EQ(h ? h->to_string() : "none", c.history);
      EXPECT_TRUE(lines.empty());
    }
  }
}

// The list is good, bad, good, 7. Two holdings remain and two lines appear in list order, which
// shows that reading goes on after a dropped element and that an element of the wrong type is
// treated like one with a missing key.
TEST(AccountOverviewStockhold, ASecondHoldingLackingAKeyIsDropped) {
  std::string bad = util::json::to_text(with_key(parsed(stock_hold_json), "sum_invest", std::nullopt));
  std::string good = std::string(stock_hold_json);
  log::LogCapture capture;
  auto r = read_account_overview(
      overview("stockhold", "{\"holdings\": [" + good + ", " + bad + ", " + good + ", 7]}"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stockhold.holdings.size(), 2u);
  EXPECT_EQ(decode_lines(capture, log::Level::info),
            (std::vector<std::string>{std::string(skip_line) + "missing field `sum_invest`",
                                      std::string(skip_line) + "invalid type: integer `7`, expected struct StockHold"}));
  // The US option and crypto lists drop the same way.
  auto options = read_account_overview(overview(
      "us_option", "{\"holdings\": [" + std::string(us_option_json) + ", {}], \"crypto_hold\": 1}"));
  ASSERT_TRUE(options) << options.error();
  // The empty object is dropped for its missing keys. The "crypto_hold": 1 beside the list is an
  // unknown key inside this wrapper, so its odd value does no harm.
  EXPECT_EQ(options->us_option.holdings.size(), 1u);
  auto crypto = read_account_overview(overview("crypto_hold", "{\"holdings\": [" + std::string(crypto_hold_json) + "]}"));
  ASSERT_TRUE(crypto) << crypto.error();
  EXPECT_EQ(crypto->crypto_hold.holdings.size(), 1u);
}

// Of the four entries, the US one fails on the one-digit hour and the SG one on the trailing Z.
// The two HK entries both read and share a key, so the map ends with one element.
TEST(AccountOverviewLiquidation, EntriesByMarketTheLaterWinning) {
  log::LogCapture capture;
  auto r = read_account_overview(overview("liquidation", R"({"list": [
      {"market": "HK", "start_at": "09:00", "end_at": "16:00", "next_close_end": "--", "next_close_start": 0},
      {"market": "US", "start_at": "9:00", "end_at": "16:00", "next_close_end": 0, "next_close_start": 0},
      {"market": "HK", "start_at": "09:30:15", "end_at": "16:00:00", "next_close_end": "5", "next_close_start": 1},
      {"market": "SG", "start_at": "09:00:00Z", "end_at": "16:00", "next_close_end": 0, "next_close_start": 0}]})"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->liquidation.list.size(), 1u);
  const auto& hk = r->liquidation.list.at("HK");
  // The start of 09:30:15 identifies the third entry; the first HK entry had 09:00.
  EXPECT_EQ(hk.start_at, TimeOfDay::of(9, 30, 15));
  EXPECT_EQ(hk.end_at, TimeOfDay::of(16, 0));
  EXPECT_EQ(hk.next_close_end, 5);
  // Two lines only, in entry order: replacing the first HK entry is not an error and logs nothing.
  EXPECT_EQ(decode_lines(capture, log::Level::info),
            (std::vector<std::string>{
                std::string(skip_line) + "the 'hour' component could not be parsed",
                std::string(skip_line) + "unexpected trailing characters; the end of input was expected"}));
}

// The earlier values, 5 and null, would each fail if they were decoded into their fields, so
// success shows that only the last value of a repeated key counts.
TEST(AccountOverview, ARepeatedKeyTakesItsLastValue) {
  auto text = R"({"account_channel": 5, "account_channel": "lb", "stockhold": null, "stockhold": {},
                  "account": )" + std::string(account_json) + "}";
  // Reads straight from text, unlike the other tests, which parse to a Value first.
  auto r = util::json::read_json<AccountOverview>(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->account_channel, "lb");
}

}  // namespace
}  // namespace engine::components::portfolio::api
