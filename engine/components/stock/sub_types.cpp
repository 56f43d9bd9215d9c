#include "engine/components/stock/sub_types.h"

#include <array>
#include <bit>
#include <utility>

namespace engine::components::stock {
namespace {

// Indexed by bit position.
constexpr std::array<std::string_view, 10> kFlagNames = {
    "LIST",       "DETAIL",      "DEPTH",      "TRADE",            "BROKER",
    "PRE_TRADE",  "POST_TRADE",  "NIGHT_TRADE", "TOTAL_VIEW",      "TOTAL_VIEW_BRIEF",
};

constexpr std::array<std::pair<std::string_view, SubTypes>, 11> kWords = {{
    {"list", SubTypes::LIST},
    {"detail", SubTypes::DETAIL},
    {"trades", SubTypes::TRADE},
    {"pretrades", SubTypes::PRE_TRADE},
    {"posttrades", SubTypes::POST_TRADE},
    {"aftertrades", SubTypes::POST_TRADE},
    {"nighttrades", SubTypes::NIGHT_TRADE},
    {"depths", SubTypes::DEPTH},
    {"brokers", SubTypes::BROKER},
    {"total_view", SubTypes::TOTAL_VIEW},
    {"total_view_brief", SubTypes::TOTAL_VIEW_BRIEF},
}};

}  // namespace

std::string sub_types_text(SubTypes types) {
  if (types.empty()) return "NONE";
  std::string out;
  for (SubTypes flag : types) {
    if (!out.empty()) out.push_back(',');
    out.append(kFlagNames[static_cast<std::size_t>(std::countr_zero(flag.bits()))]);
  }
  return out;
}

std::expected<SubTypes, SubTypeError> parse_subscription_type(std::string_view word) {
  for (const auto& [text, flag] : kWords) {
    if (text == word) return flag;
  }
  return std::unexpected(SubTypeError{"unknown subscription type"});
}

}  // namespace engine::components::stock
