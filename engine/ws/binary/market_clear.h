// Which sub-markets of a market-clear push the binary receive loop acts on. A sub-market that was
// passed on is passed on again only once its notices' timestamps have moved on by 600 or more, so a
// gateway that repeats a notice does not make the loop refresh its subscriptions again and again.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine::ws::binary {

// The fields of one decoded `SubMarketTime` entry that the filter reads.
struct SubMarketTime {
  std::string sub_market;
  std::int64_t timestamp = 0;  // in the gateway's unit; only differences are compared
};

// sub_market -> timestamp of the last entry passed on for it. Owned by the receive loop.
using MarketClearSeen = std::unordered_map<std::string, std::int64_t>;

// The minimum distance between two notices of one sub-market that are both passed on.
inline constexpr std::int64_t market_clear_min_distance = 600;

// The sub-market texts passed on, in entry order; updates `seen` for each of them.
std::vector<std::string> market_clear_filter(const std::vector<SubMarketTime>& entries, MarketClearSeen& seen);

}  // namespace engine::ws::binary
