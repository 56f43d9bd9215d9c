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

// A code of at most 4 bytes as one integer (length in the high bits), so the tables are matched
// with integer compares: the counter parse reads every id's market part twice.
constexpr std::uint64_t code_key(std::string_view text) noexcept {
  std::uint64_t key = static_cast<std::uint64_t>(text.size()) << 32;
  for (std::size_t i = 0; i < text.size(); ++i) key |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[i])) << (8 * i);
  return key;
}

template <std::size_t N>
constexpr std::array<std::uint64_t, N> code_keys(const std::array<std::string_view, N>& names) {
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = code_key(names[i]);
  return out;
}

constexpr auto kMarketKeys = code_keys(kMarketNames);
constexpr auto kRegionKeys = code_keys(kRegionNames);
constexpr auto kAliasKeys = [] {
  std::array<std::pair<std::uint64_t, MarketRegion::Code>, kRegionAliases.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {code_key(kRegionAliases[i].first), kRegionAliases[i].second};
  return out;
}();

}  // namespace

// The packed value of a named code: no text, the code in bits 40-47.
constexpr std::uint64_t packed_code(std::size_t code) noexcept { return static_cast<std::uint64_t>(code) << 40; }

Market parse_market(std::string_view text) noexcept {
  if (text.size() > 4) return Market::other({});
  const std::uint64_t key = code_key(text);
  for (std::size_t i = 1; i < kMarketKeys.size(); ++i) {
    if (kMarketKeys[i] == key) return Market::from_packed(packed_code(i));
  }
  return Market::from_packed(key);
}

std::string_view market_name(const Market& market) noexcept {
  if (market.is_other()) return market.other_text();
  return kMarketNames[static_cast<std::size_t>(market.code())];
}

MarketRegion parse_market_region(std::string_view text) noexcept {
  if (text.size() > 4) return MarketRegion::other({});
  const std::uint64_t key = code_key(text);
  for (std::size_t i = 1; i < kRegionKeys.size(); ++i) {
    if (kRegionKeys[i] == key) return MarketRegion::from_packed(packed_code(i));
  }
  for (const auto& [alias, code] : kAliasKeys) {
    if (alias == key) return MarketRegion(code);
  }
  return MarketRegion::from_packed(key);
}

std::string_view market_region_name(const MarketRegion& region) noexcept {
  if (region.is_other()) return region.other_text();
  return kRegionNames[static_cast<std::size_t>(region.code())];
}

}  // namespace engine::components::markets
