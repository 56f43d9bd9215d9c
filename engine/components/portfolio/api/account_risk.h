// `AccountRiskInfo`: the risk gateway's figures of an account in one main currency, with its
// `RiskLevel`. Every key is required and no value may be null; a list of them is strict.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/portfolio/api/holdings.h"

namespace engine::components::portfolio::api {

// The account's risk level, in this order. The wire's codes produce Safe, MiddleHigh, Warning and
// Danger only; the other two come from the portfolio views' own status record.
enum class RiskLevel : std::uint8_t { Safe, MiddleLow, Middle, MiddleHigh, Warning, Danger };

// "safe", "middle_low", "middle", "middle_high", "warning", "danger": the views' names.
std::string_view risk_level_name(RiskLevel level) noexcept;
// "RiskLevel.Safe", …: the label translation keys.
std::string_view risk_level_label_key(RiskLevel level) noexcept;

// A JSON integer 0-255 ("u8" errors otherwise): 0 Safe, 1 MiddleHigh, 2 Warning, 3 Danger; any
// other code fails with "unknown risk level: {code}".
util::json::ReadResult<RiskLevel> read_risk_level(const util::json::Value& value);

struct AccountRiskInfo {
  RiskLevel account_risk_status = RiskLevel::Safe;
  Decimal total_asset;
  Decimal im_margin;
  Decimal mm_margin;
  std::optional<Decimal> fm_margin;
  Decimal warning_val;
  std::optional<Decimal> available_buy_limit;
  Decimal max_buy_limit;
  Currency main_currency;

  friend bool operator==(const AccountRiskInfo&, const AccountRiskInfo&) = default;
};

constexpr auto json_record(const AccountRiskInfo*) {
  using namespace util::json;
  using helper::decode::decimal_from_number_or_text;
  using R = AccountRiskInfo;
  return record<R>("AccountRiskInfo", field("account_risk_status", &R::account_risk_status).read_with(read_risk_level),
                   field("total_asset", &R::total_asset), field("im_margin", &R::im_margin),
                   field("mm_margin", &R::mm_margin),
                   field("fm_margin", &R::fm_margin).read_with(decimal_from_number_or_text),
                   field("warning_val", &R::warning_val),
                   field("available_buy_limit", &R::available_buy_limit).read_with(decimal_from_number_or_text),
                   field("max_buy_limit", &R::max_buy_limit), field("main_currency", &R::main_currency));
}

// The answer's data: {"account_risk_infos": […]}.
struct AccountRiskAnswer {
  std::vector<AccountRiskInfo> account_risk_infos;
};

constexpr auto json_record(const AccountRiskAnswer*) {
  using namespace util::json;
  return record<AccountRiskAnswer>("Response", field("account_risk_infos", &AccountRiskAnswer::account_risk_infos));
}

std::expected<std::vector<AccountRiskInfo>, std::string> read_account_risk_info_list(const util::json::Value& value);

}  // namespace engine::components::portfolio::api
