/*
 * Checks how the finance, trade credit and cash records are read from JSON, above all which
 * defects are tolerated and which fail the record. Most tests start from one complete JSON text,
 * change or remove a single key with with_key, and compare either success or the exact error text.
 * Lists are treated in two ways: a bad entry fails the whole finance record, whereas a bad cash
 * balance is dropped and logged.
 */
#include "engine/components/portfolio/api/account_finance.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/record_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;

// Valid as it stands, so an error in a case below comes from the one key that the case changes.
constexpr std::string_view finance_json = R"({"allow_adjust": true, "credit_coefficient": "0.5",
  "is_wait_review": false, "main_currency": "HKD", "max_credit_amount": "1000", "total_asset": "5000",
  "total_finance_amount": "100", "used_finance_amount": "10",
  "used_finance_list": [{"currency": "HKD", "used_finance": "10"}]})";

// The null settled_cash is part of the valid base: it reads as absent, not as an error.
constexpr std::string_view balance_json = R"({"currency": "HKD", "total_amount": "100", "balance": "90",
  "external_amount": "0", "frozen_buy_cash": "10", "debit_interest": "0", "credit_interest": "0",
  "pending_deposit": "0", "opening_balance_today": "90", "outstanding": "0", "withdraw_cash": "80",
  "withdraw_cash_ex_mmf": "70", "interest_amount": "1", "loan_limit": "5", "settled_cash": null})";

// The values are raw JSON, so 5000 without inner quotes is a number and is refused where text is
// expected; nullopt removes the key. An unknown currency is accepted, but a second list entry
// without used_finance fails the record although the first entry is good.
TEST(AccountFinance, AllNineFieldsAndAStrictList) {
  const struct {
    std::string_view key;
    std::optional<std::string_view> value;
    std::string expected;
  } cases[] = {
      {"main_currency", R"("XYZ")", "ok"},
      {"allow_adjust", R"("YES")", R"(invalid type: string "YES", expected a boolean)"},
      {"total_asset", "5000", "invalid type: integer `5000`, expected a string"},
      {"used_finance_amount", std::nullopt, "missing field `used_finance_amount`"},
      {"used_finance_list", R"([{"currency": "HKD", "used_finance": "1"}, {"currency": "USD"}])",
       "missing field `used_finance`"},
  };
  for (const auto& c : cases) {
    auto r = read_account_finance(with_key(parsed(finance_json), c.key, c.value));
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.key;
  }
  // Reading "XYZ" must not only succeed but also keep the unknown code, so it is not lost or
  // replaced by a default.
  auto other = read_account_finance(with_key(parsed(finance_json), "main_currency", R"("XYZ")"));
  EXPECT_EQ(other->main_currency, markets::Currency::other("XYZ"));
}

// The currency stays plain text here, unlike in the finance record. The expiry may be given as
// text but may not be left out.
TEST(TradeCreditInfo, TextCurrencyAndLenientExpiry) {
  auto r = read_trade_credit_info(parsed(R"({"currency": "HKD", "trade_credit": "--", "expired_at": "1700000000"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->currency, "HKD");
  EXPECT_TRUE(r->trade_credit.is_zero());
  EXPECT_EQ(r->expired_at, 1700000000);
  EXPECT_EQ(read_trade_credit_info(parsed(R"({"currency": "HKD", "trade_credit": 1})")).error(),
            "missing field `expired_at`");
}

// Seven elements go in. The one with a numeric outstanding, the one without withdraw_cash_ex_mmf
// and the array are dropped; the remaining four are HKD twice, USD and SGD, which makes three map
// entries.
TEST(CashInfo, BalancesByCurrencyDroppingBadOnes) {
  const std::string usd = util::json::to_text(with_key(parsed(balance_json), "currency", R"("USD")"));
  const std::string hkd_later = util::json::to_text(with_key(parsed(balance_json), "balance", R"("1")"));
  const std::string bad_outstanding = util::json::to_text(with_key(parsed(balance_json), "outstanding", "0"));
  const std::string no_interest = util::json::to_text(
      with_key(with_key(parsed(balance_json), "interest_amount", std::nullopt), "currency", R"("SGD")"));
  const std::string no_ex_mmf = util::json::to_text(with_key(parsed(balance_json), "withdraw_cash_ex_mmf", std::nullopt));
  // Has to exist before the read, since the dropped elements are reported while the list is being
  // read.
  log::LogCapture capture;
  auto r = read_cash_info(parsed("{\"account_no\": \"A1\", \"cash_balance\": [" + std::string(balance_json) + ", " +
                                 usd + ", " + bad_outstanding + ", " + hkd_later + ", " + no_interest + ", " +
                                 no_ex_mmf + ", [1]]}"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->cash_balance.size(), 3u);
  const FullCashBalance& hkd = r->cash_balance.at(markets::Currency(markets::Currency::Code::HKD));
  // The later HKD entry replaces the earlier one, so the balance is 1 and not 90.
  EXPECT_EQ(hkd.cash.balance.to_string(), "1");
  EXPECT_EQ(hkd.loan_limit, std::optional<std::string>("5"));
  EXPECT_FALSE(hkd.settled_cash);
  EXPECT_TRUE(r->cash_balance.at(markets::Currency(markets::Currency::Code::SGD)).interest_amount.is_zero());
  // One line for each dropped element, in list order and with its reason.
  EXPECT_EQ(decode_lines(capture, log::Level::info),
            (std::vector<std::string>{std::string(skip_line) + "invalid type: integer `0`, expected a string",
                                      std::string(skip_line) + "missing field `withdraw_cash_ex_mmf`",
                                      std::string(skip_line) + "invalid type: sequence, expected struct FullCashBalance"}));

  // The tolerance covers elements only: an empty list is fine, but a null or missing list fails
  // the whole record.
  const struct {
    const char* json;
    std::string expected;
  } cases[] = {
      {R"({"account_no": "A1", "cash_balance": []})", "0"},
      {R"({"account_no": "A1", "cash_balance": null})", "invalid type: null, expected array with maybe-error elements"},
      {R"({"account_no": "A1"})", "missing field `cash_balance`"},
  };
  for (const auto& c : cases) {
    auto info = read_cash_info(parsed(c.json));
    EXPECT_EQ(info ? std::to_string(info->cash_balance.size()) : info.error(), c.expected) << c.json;
  }
}

// Missing and null are different things here. A missing interest_amount reads as zero in the test
// above, while null is refused; loan_limit may be missing, but a number in its place is an error.
// The text "--" is accepted as an amount where null is not.
TEST(FullCashBalance, OwnKeysFirstThenTheFlattenedBalance) {
  const struct {
    std::string_view key;
    std::optional<std::string_view> value;
    std::string expected;
  } cases[] = {
      {"total_amount", "null", "invalid type: null, expected a number or a string"},
      {"total_amount", R"("--")", "ok"},
      {"frozen_buy_cash", std::nullopt, "missing field `frozen_buy_cash`"},
      {"loan_limit", std::nullopt, "ok"},
      {"loan_limit", "1", "invalid type: integer `1`, expected a string"},
      {"interest_amount", "null", "invalid type: null, expected a number or a string"},
  };
  for (const auto& c : cases) {
    auto r = util::json::read_value<FullCashBalance>(with_key(parsed(balance_json), c.key, c.value));
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.key;
  }
  // A missing own key is named before a bad value of the flattened part.
  auto both = with_key(with_key(parsed(balance_json), "total_amount", "null"), "outstanding", std::nullopt);
  EXPECT_EQ(util::json::read_value<FullCashBalance>(both).error(), "missing field `outstanding`");
}

}  // namespace
}  // namespace engine::components::portfolio::api
