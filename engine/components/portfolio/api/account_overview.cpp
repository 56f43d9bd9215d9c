/*
 * Turns JSON values into account overview records, with the error text as the failure value. Four
 * of the readers pass straight to json::read_value; the liquidation reader also turns its list
 * into a map keyed by market.
 */
#include "engine/components/portfolio/api/account_overview.h"

namespace engine::components::portfolio::api {
namespace json = util::json;

// Bad entries are skipped, but a value the list reader rejects as a whole is an error. For a
// repeated market the last entry wins.
json::ReadResult<LiquidationMap> read_liquidation_map(const json::Value& value) {
  auto entries = helper::decode::read_list_skip_bad<AccountOverviewLiquidationList>(value);
  if (!entries) return std::unexpected(std::move(entries.error()));
  LiquidationMap out;
  out.reserve(entries->size());
  for (auto& entry : *entries) {
    // Copied first, because the entry that owns this text is moved into the map next.
    std::string key = entry.market;
    out.insert_or_assign(std::move(key), std::move(entry));
  }
  return out;
}

std::expected<AccountOverview, std::string> read_account_overview(const json::Value& value) {
  return json::read_value<AccountOverview>(value);
}
std::expected<AccountOverviewAccount, std::string> read_account_overview_account(const json::Value& value) {
  return json::read_value<AccountOverviewAccount>(value);
}
std::expected<std::vector<CashBalance>, std::string> read_cash_balance_list(const json::Value& value) {
  return json::read_value<std::vector<CashBalance>>(value);
}
std::expected<MMFHolding, std::string> read_mmf_holding(const json::Value& value) {
  return json::read_value<MMFHolding>(value);
}

}  // namespace engine::components::portfolio::api
