// `AccountOverview`: the data of "/v5/portfolio/detail" for one trading account: its summary with
// cash balances, its holdings by kind and the liquidation windows of its markets.
//
// Strict parts fail the whole overview: the account channel, the account (all 15 fields, every
// cash balance), the wrappers themselves and their "status". Tolerant parts drop one element with
// the INFO line "skip element due to deserializing error: {}": the holdings of every wrapper and
// the liquidation entries. Null is accepted only for the wrappers other than "stockhold" (it gives
// the empty wrapper).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/components/portfolio/api/holdings.h"

namespace engine::components::portfolio::api {

// Maps the account overview JSON onto plain structs. Each struct has a json_record overload that
// pairs its keys with members and names a reader where the default one does not fit. Reading
// starts at the record of AccountOverview and goes down through its members, so each nested type
// brings its own rules with it. Whether a fault fails the overview or costs one element is decided
// by the reader on the field: plain fields pass the error up, while skip_bad and
// read_liquidation_map stop it at the element.
struct CashBalance {
  Currency currency;
  Decimal total_amount;
  Decimal balance;
  Decimal external_amount;
  Decimal frozen_buy_cash;

  friend bool operator==(const CashBalance&, const CashBalance&) = default;
};

// The pointer parameter only selects the overload by type, so no object is needed to describe one.
// The order of the field calls matters too: a record may also arrive as a JSON array, whose
// elements are matched to the fields by position.
constexpr auto json_record(const CashBalance*) {
  using namespace util::json;
  using R = CashBalance;
  return record<R>("CashBalance", field("currency", &R::currency), field("total_amount", &R::total_amount),
                   field("balance", &R::balance), field("external_amount", &R::external_amount),
                   field("frozen_buy_cash", &R::frozen_buy_cash));
}

struct AccountOverviewAccount {
  std::string account_no;
  // The plain decimal reader takes "--" as 0 and "1e3" as 1000, but null fails the account.
  Decimal available_cash;
  Currency channel_currency;
  Decimal credit_limit;
  // Arrives as a number or as text: "1700000000" becomes 1700000000 and "--" becomes 0, so 0 can
  // also mean that no time was given.
  std::int64_t credit_limit_update_time = 0;
  // Read from "YES" or "NO", and also from 1 or true; another word such as "maybe" fails the
  // account.
  bool f_indicator = false;
  Decimal initial_margin;
  std::int64_t interest_update_time = 0;
  Decimal maintenance_margin;
  Decimal margin_call;
  std::string margin_within_day;
  Decimal max_purchase;
  std::int64_t t_times = 0;  // a JSON integer only
  std::string today_pl;      // the back-end's text
  std::vector<CashBalance> cash_balance;  // strict: one bad balance fails the account

  // Compares the balances in list order, so the same balances in another order make two accounts
  // unequal.
  friend bool operator==(const AccountOverviewAccount&, const AccountOverviewAccount&) = default;
};

constexpr auto json_record(const AccountOverviewAccount*) {
  using namespace util::json;
  using helper::decode::read_flag_field;
  using helper::decode::read_i64_lenient;
  using R = AccountOverviewAccount;
  // No field is marked optional, so a missing key fails the account even where the member has a
  // default value. The lenient and flag readers widen the accepted values, not the accepted
  // absence.
  return record<R>("AccountOverviewAccount", field("account_no", &R::account_no),
                   field("available_cash", &R::available_cash), field("channel_currency", &R::channel_currency),
                   field("credit_limit", &R::credit_limit),
                   field("credit_limit_update_time", &R::credit_limit_update_time).read_with(read_i64_lenient),
                   field("f_indicator", &R::f_indicator).read_with(read_flag_field),
                   field("initial_margin", &R::initial_margin),
                   field("interest_update_time", &R::interest_update_time).read_with(read_i64_lenient),
                   field("maintenance_margin", &R::maintenance_margin), field("margin_call", &R::margin_call),
                   field("margin_within_day", &R::margin_within_day), field("max_purchase", &R::max_purchase),
                   field("t_times", &R::t_times), field("today_pl", &R::today_pl),
                   field("cash_balance", &R::cash_balance));
}

struct MMFHolding {
  std::string name;
  Currency currency;
  Decimal total_balance;
  // Empty when the wire says "--" or "", which keeps "no figure" apart from a real 0;
  // total_balance, a plain Decimal, cannot make that difference.
  std::optional<Decimal> history_pl;
  std::optional<Decimal> seven_days_pl;
  std::optional<Decimal> last_pl;
  std::string last_pl_dt;

  friend bool operator==(const MMFHolding&, const MMFHolding&) = default;
};

constexpr auto json_record(const MMFHolding*) {
  using namespace util::json;
  using helper::decode::decimal_from_number_or_text;
  using R = MMFHolding;
  // The std::optional members are still required keys: without .optional() a missing "history_pl"
  // is an error, as is null. Their reader takes text or a floating-point number, so 12.0 and "12"
  // both give 12, while the integer 12 fails.
  return record<R>("MMFHolding", field("name", &R::name), field("currency", &R::currency),
                   field("total_balance", &R::total_balance),
                   field("history_pl", &R::history_pl).read_with(decimal_from_number_or_text),
                   field("seven_days_pl", &R::seven_days_pl).read_with(decimal_from_number_or_text),
                   field("last_pl", &R::last_pl).read_with(decimal_from_number_or_text),
                   field("last_pl_dt", &R::last_pl_dt));
}

struct AccountOverviewLiquidationList {
  // Also serves as the entry's key in LiquidationMap.
  std::string market;
  // Needs a two-digit hour, with seconds optional: "09:00" and "09:30:15" read, "9:00" and
  // "09:00:00Z" do not.
  TimeOfDay start_at;
  TimeOfDay end_at;
  std::int64_t next_close_end = 0;
  std::int64_t next_close_start = 0;

  friend bool operator==(const AccountOverviewLiquidationList&, const AccountOverviewLiquidationList&) = default;
};

constexpr auto json_record(const AccountOverviewLiquidationList*) {
  using namespace util::json;
  using helper::decode::read_i64_lenient;
  using R = AccountOverviewLiquidationList;
  // A failure here costs only this entry, because read_liquidation_map drops it and goes on. In
  // the array form "next_close_end" comes before "next_close_start", the same order as the
  // members.
  return record<R>("AccountOverviewLiquidationList", field("market", &R::market),
                   field("start_at", &R::start_at).read_with(read_time_of_day),
                   field("end_at", &R::end_at).read_with(read_time_of_day),
                   field("next_close_end", &R::next_close_end).read_with(read_i64_lenient),
                   field("next_close_start", &R::next_close_start).read_with(read_i64_lenient));
}

using LiquidationMap = std::unordered_map<std::string, AccountOverviewLiquidationList>;

// The liquidation entries by market: unreadable entries dropped (with their line), a later entry of
// a market replacing an earlier one. Only a value that is not an array fails.
util::json::ReadResult<LiquidationMap> read_liquidation_map(const util::json::Value& value);

struct AccountOverviewStockhold {
  std::vector<StockHold> holdings;
  friend bool operator==(const AccountOverviewStockhold&, const AccountOverviewStockhold&) = default;
};
struct UsOptionHoldings {
  std::vector<UsOption> holdings;
  friend bool operator==(const UsOptionHoldings&, const UsOptionHoldings&) = default;
};
struct CryptoHoldings {
  std::vector<CryptoHold> holdings;
  friend bool operator==(const CryptoHoldings&, const CryptoHoldings&) = default;
};
struct AccountOverviewMmf {
  std::vector<MMFHolding> holdings;
  std::uint8_t status = 0;  // kept as received
  friend bool operator==(const AccountOverviewMmf&, const AccountOverviewMmf&) = default;
};
struct AccountOverviewLiquidation {
  LiquidationMap list;
  friend bool operator==(const AccountOverviewLiquidation&, const AccountOverviewLiquidation&) = default;
};

// .optional() covers only an absent "holdings" key, which leaves the vector empty. A null or a
// value that is not an array still fails, and the failure passes through the wrapper to the whole
// overview.
constexpr auto json_record(const AccountOverviewStockhold*) {
  using namespace util::json;
  using R = AccountOverviewStockhold;
  return record<R>("AccountOverviewStockhold",
                   field("holdings", &R::holdings).optional().read_with(helper::decode::de::skip_bad<StockHold>));
}
constexpr auto json_record(const UsOptionHoldings*) {
  using namespace util::json;
  using R = UsOptionHoldings;
  return record<R>("UsOptionHoldings",
                   field("holdings", &R::holdings).optional().read_with(helper::decode::de::skip_bad<UsOption>));
}
constexpr auto json_record(const CryptoHoldings*) {
  using namespace util::json;
  using R = CryptoHoldings;
  return record<R>("CryptoHoldings",
                   field("holdings", &R::holdings).optional().read_with(helper::decode::de::skip_bad<CryptoHold>));
}
constexpr auto json_record(const AccountOverviewMmf*) {
  using namespace util::json;
  using R = AccountOverviewMmf;
  // Only the holdings are tolerant. An absent status stays 0, but 256, -1, "1" or null does not
  // fit std::uint8_t and fails the overview.
  return record<R>("AccountOverviewMmf",
                   field("holdings", &R::holdings).optional().read_with(helper::decode::de::skip_bad<MMFHolding>),
                   field("status", &R::status).optional());
}
constexpr auto json_record(const AccountOverviewLiquidation*) {
  using namespace util::json;
  using R = AccountOverviewLiquidation;
  // The wire sends an array and the member is a map, so the conversion needs its own reader
  // instead of skip_bad.
  return record<R>("AccountOverviewLiquidation", field("list", &R::list).optional().read_with(read_liquidation_map));
}

struct AccountOverview {
  std::string account_channel;
  AccountOverviewAccount account;
  AccountOverviewLiquidation liquidation;
  AccountOverviewMmf mmf;
  AccountOverviewStockhold stockhold;
  UsOptionHoldings us_option;
  CryptoHoldings crypto_hold;

  friend bool operator==(const AccountOverview&, const AccountOverview&) = default;
};

constexpr auto json_record(const AccountOverview*) {
  using namespace util::json;
  using R = AccountOverview;
  // .optional() handles an absent wrapper and null_as_empty a null one, so both are needed to
  // accept the two cases. Null is forgiven at this level only: "mmf": null reads, but
  // "liquidation": {"list": null} fails. "stockhold" has neither, so it must be present and not
  // null, though {} is enough.
  return record<R>(
      "AccountOverview", field("account_channel", &R::account_channel), field("account", &R::account),
      field("liquidation", &R::liquidation).optional().read_with(null_as_empty<AccountOverviewLiquidation>),
      field("mmf", &R::mmf).optional().read_with(null_as_empty<AccountOverviewMmf>),
      field("stockhold", &R::stockhold),
      field("us_option", &R::us_option).optional().read_with(null_as_empty<UsOptionHoldings>),
      field("crypto_hold", &R::crypto_hold).optional().read_with(null_as_empty<CryptoHoldings>));
}

// The error is the bare message, without a path: a bad "account_no" inside the account gives just
// "invalid type: integer `1`, expected a string".
std::expected<AccountOverview, std::string> read_account_overview(const util::json::Value& value);
std::expected<AccountOverviewAccount, std::string> read_account_overview_account(const util::json::Value& value);
// Strict: the first balance that fails fails the list.
std::expected<std::vector<CashBalance>, std::string> read_cash_balance_list(const util::json::Value& value);
std::expected<MMFHolding, std::string> read_mmf_holding(const util::json::Value& value);

}  // namespace engine::components::portfolio::api
