/*
 * Reads account-finance records from JSON, folding the cash-balance list into a map keyed by
 * currency.
 */
#include "engine/components/portfolio/api/account_finance.h"

namespace engine::components::portfolio::api {
namespace json = util::json;

json::ReadResult<CashBalanceMap> read_cash_balance_map(const json::Value& value) {
  auto balances = helper::decode::read_list_skip_bad<FullCashBalance>(value);
  if (!balances) return std::unexpected(std::move(balances.error()));
  CashBalanceMap out;
  out.reserve(balances->size());
  for (auto& balance : *balances) {
    // Copied out first, so the key does not refer into the balance being moved from.
    Currency key = balance.cash.currency;
    // With two USD elements the second overwrites the first, whereas a plain insert would keep the
    // first.
    out.insert_or_assign(key, std::move(balance));
  }
  return out;
}

std::expected<AccountFinance, std::string> read_account_finance(const json::Value& value) {
  return json::read_value<AccountFinance>(value);
}
std::expected<TradeCreditInfo, std::string> read_trade_credit_info(const json::Value& value) {
  return json::read_value<TradeCreditInfo>(value);
}
std::expected<CashInfo, std::string> read_cash_info(const json::Value& value) {
  return json::read_value<CashInfo>(value);
}

}  // namespace engine::components::portfolio::api
