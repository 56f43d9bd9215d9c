/*
 * Turns the wire's risk codes into RiskLevel, gives each level its two texts, and reads lists of
 * risk records. The record's description in the header calls read_risk_level, so an unknown code
 * fails the record and the list around it.
 */
#include "engine/components/portfolio/api/account_risk.h"

#include <fmt/format.h>

namespace engine::components::portfolio::api {
namespace json = util::json;

std::string_view risk_level_name(RiskLevel level) noexcept {
  switch (level) {
    case RiskLevel::Safe: return "safe";
    case RiskLevel::MiddleLow: return "middle_low";
    case RiskLevel::Middle: return "middle";
    case RiskLevel::MiddleHigh: return "middle_high";
    case RiskLevel::Warning: return "warning";
    case RiskLevel::Danger: return "danger";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "safe";
}

std::string_view risk_level_label_key(RiskLevel level) noexcept {
  switch (level) {
    case RiskLevel::Safe: return "RiskLevel.Safe";
    case RiskLevel::MiddleLow: return "RiskLevel.MiddleLow";
    case RiskLevel::Middle: return "RiskLevel.Middle";
    case RiskLevel::MiddleHigh: return "RiskLevel.MiddleHigh";
    case RiskLevel::Warning: return "RiskLevel.Warning";
    case RiskLevel::Danger: return "RiskLevel.Danger";
  }
  return "RiskLevel.Safe";
}

// The codes are not the enumerators' numbers: code 1 is MiddleHigh, whose own value is 3, so a
// cast would give the wrong level. Reading a std::uint8_t first rejects 256, -1 and 1.0 before the
// switch.
json::ReadResult<RiskLevel> read_risk_level(const json::Value& value) {
  auto code = json::read<std::uint8_t>(value);
  if (!code) return std::unexpected(std::move(code.error()));
  switch (*code) {
    case 0: return RiskLevel::Safe;
    case 1: return RiskLevel::MiddleHigh;
    case 2: return RiskLevel::Warning;
    case 3: return RiskLevel::Danger;
    default: return std::unexpected(json::custom_error(fmt::format("unknown risk level: {}", *code)));
  }
}

std::expected<std::vector<AccountRiskInfo>, std::string> read_account_risk_info_list(const json::Value& value) {
  return json::read_value<std::vector<AccountRiskInfo>>(value);
}

}  // namespace engine::components::portfolio::api
