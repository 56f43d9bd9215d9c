/*
 * Measures each entry against the last timestamp passed for its sub-market and stores the new one
 * at once, so later entries of the same push are judged by it.
 */
#include "engine/ws/binary/market_clear.h"

namespace engine::ws::binary {

std::vector<std::string> market_clear_filter(const std::vector<SubMarketTime>& entries, MarketClearSeen& seen) {
  std::vector<std::string> passed;
  for (const SubMarketTime& entry : entries) {
    auto it = seen.find(entry.sub_market);
    if (it != seen.end()) {
      // Wrapping subtraction: timestamps far apart must not overflow into undefined behaviour.
      auto diff = static_cast<std::int64_t>(static_cast<std::uint64_t>(entry.timestamp) -
                                            static_cast<std::uint64_t>(it->second));
      // A dropped entry leaves `seen` alone: after 1000, 1599 is dropped and 1600 passes.
      if (diff < market_clear_min_distance) continue;
      it->second = entry.timestamp;
    } else {
      seen.emplace(entry.sub_market, entry.timestamp);
    }
    passed.push_back(entry.sub_market);
  }
  return passed;
}

}  // namespace engine::ws::binary
