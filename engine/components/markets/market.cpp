#include "engine/components/markets/market.h"

#include <array>
#include <utility>

namespace engine::components::markets {
namespace {

// Indexed by the code; entry 0 (other) is never matched.
constexpr std::array<std::string_view, 25> kMarketNames = {
    "", "HK", "US", "SH", "SZ", "SG", "OSL", "HAS", "AU", "JP", "UK", "DE", "CA",
    "MY", "PH", "KR", "TH", "ID", "TR", "KY", "EU", "PL", "IT", "TW", "NA",
};

constexpr std::array<std::string_view, 23> kRegionNames = {
    "", "HK", "US", "CN", "SG", "DE", "JP", "UK", "AU", "VAHK", "CA", "MY",
    "PH", "KR", "TH", "ID", "TR", "KY", "EU", "PL", "IT", "TW", "NA",
};

// Market texts that are no region code of their own.
constexpr std::array<std::pair<std::string_view, MarketRegion::Code>, 6> kRegionAliases = {{
    {"SH", MarketRegion::Code::CN},
    {"SZ", MarketRegion::Code::CN},
    {"BJ", MarketRegion::Code::CN},
    {"VA", MarketRegion::Code::VAHK},
    {"OSL", MarketRegion::Code::VAHK},
    {"HAS", MarketRegion::Code::VAHK},
}};

}  // namespace

Market parse_market(std::string_view text) noexcept {
  for (std::size_t i = 1; i < kMarketNames.size(); ++i) {
    if (kMarketNames[i] == text) return Market(static_cast<Market::Code>(i));
  }
  return Market::other(text);
}

std::string_view market_name(const Market& market) noexcept {
  if (market.is_other()) return market.other_text();
  return kMarketNames[static_cast<std::size_t>(market.code())];
}

MarketRegion parse_market_region(std::string_view text) noexcept {
  for (std::size_t i = 1; i < kRegionNames.size(); ++i) {
    if (kRegionNames[i] == text) return MarketRegion(static_cast<MarketRegion::Code>(i));
  }
  for (const auto& [alias, code] : kRegionAliases) {
    if (alias == text) return MarketRegion(code);
  }
  return MarketRegion::other(text);
}

std::string_view market_region_name(const MarketRegion& region) noexcept {
  if (region.is_other()) return region.other_text();
  return kRegionNames[static_cast<std::size_t>(region.code())];
}

}  // namespace engine::components::markets
