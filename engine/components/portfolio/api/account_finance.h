// The records of the account-finance answers: `AccountFinance` with its used financing per
// currency, `TradeCreditInfo`, and `CashInfo` with its per-currency `FullCashBalance`. Only the
// elements of the cash-balance list are read tolerantly (dropped with their INFO line); every other
// failure fails its whole record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/components/portfolio/api/account_overview.h"

namespace engine::components::portfolio::api {

struct AccountFinanceList {
  Currency currency;
  Decimal used_finance;

  friend bool operator==(const AccountFinanceList&, const AccountFinanceList&) = default;
};

constexpr auto json_record(const AccountFinanceList*) {
  using namespace util::json;
  using R = AccountFinanceList;
  return record<R>("AccountFinanceList", field("currency", &R::currency), field("used_finance", &R::used_finance));
}

struct AccountFinance {
  bool allow_adjust = false;  // JSON true/false only
  std::string credit_coefficient;
  bool is_wait_review = false;
  Currency main_currency;
  Decimal max_credit_amount;
  std::string total_asset;
  Decimal total_finance_amount;
  Decimal used_finance_amount;
  std::vector<AccountFinanceList> used_finance_list;  // strict

  friend bool operator==(const AccountFinance&, const AccountFinance&) = default;
};

constexpr auto json_record(const AccountFinance*) {
  using namespace util::json;
  using R = AccountFinance;
  return record<R>("AccountFinance", field("allow_adjust", &R::allow_adjust),
                   field("credit_coefficient", &R::credit_coefficient), field("is_wait_review", &R::is_wait_review),
                   field("main_currency", &R::main_currency), field("max_credit_amount", &R::max_credit_amount),
                   field("total_asset", &R::total_asset), field("total_finance_amount", &R::total_finance_amount),
                   field("used_finance_amount", &R::used_finance_amount),
                   field("used_finance_list", &R::used_finance_list));
}

struct TradeCreditInfo {
  std::string currency;  // not parsed as a currency code
  Decimal trade_credit;
  std::int64_t expired_at = 0;

  friend bool operator==(const TradeCreditInfo&, const TradeCreditInfo&) = default;
};

constexpr auto json_record(const TradeCreditInfo*) {
  using namespace util::json;
  using R = TradeCreditInfo;
  return record<R>("TradeCreditInfo", field("currency", &R::currency), field("trade_credit", &R::trade_credit),
                   field("expired_at", &R::expired_at).read_with(helper::decode::read_i64_lenient));
}

// The five keys of `CashBalance` read from the same object, then these. Object form only.
struct FullCashBalance {
  CashBalance cash;
  Decimal debit_interest;
  Decimal credit_interest;
  Decimal pending_deposit;
  std::string opening_balance_today;
  std::string outstanding;
  Decimal withdraw_cash;
  std::optional<Decimal> withdraw_cash_ex_mmf;
  Decimal interest_amount;  // 0 when absent
  std::optional<std::string> loan_limit;    // null or absent: none
  std::optional<std::string> settled_cash;  // null or absent: none

  friend bool operator==(const FullCashBalance&, const FullCashBalance&) = default;
};

constexpr auto json_record(const FullCashBalance*) {
  using namespace util::json;
  using helper::decode::decimal_from_number_or_text;
  using R = FullCashBalance;
  return record<R>("FullCashBalance", field("", &R::cash).flatten(), field("debit_interest", &R::debit_interest),
                   field("credit_interest", &R::credit_interest), field("pending_deposit", &R::pending_deposit),
                   field("opening_balance_today", &R::opening_balance_today), field("outstanding", &R::outstanding),
                   field("withdraw_cash", &R::withdraw_cash),
                   field("withdraw_cash_ex_mmf", &R::withdraw_cash_ex_mmf).read_with(decimal_from_number_or_text),
                   field("interest_amount", &R::interest_amount).optional(),
                   field("loan_limit", &R::loan_limit).optional(), field("settled_cash", &R::settled_cash).optional());
}

using CashBalanceMap = std::unordered_map<Currency, FullCashBalance>;

// The cash-balance array: elements that fail are dropped with their INFO line; the rest keyed by
// currency, a later element replacing an earlier one. Only a value that is not an array fails.
util::json::ReadResult<CashBalanceMap> read_cash_balance_map(const util::json::Value& value);

struct CashInfo {
  std::string account_no;
  CashBalanceMap cash_balance;

  friend bool operator==(const CashInfo&, const CashInfo&) = default;
};

constexpr auto json_record(const CashInfo*) {
  using namespace util::json;
  using R = CashInfo;
  return record<R>("CashInfo", field("account_no", &R::account_no),
                   field("cash_balance", &R::cash_balance).read_with(read_cash_balance_map));
}

std::expected<AccountFinance, std::string> read_account_finance(const util::json::Value& value);
std::expected<TradeCreditInfo, std::string> read_trade_credit_info(const util::json::Value& value);
std::expected<CashInfo, std::string> read_cash_info(const util::json::Value& value);

}  // namespace engine::components::portfolio::api
