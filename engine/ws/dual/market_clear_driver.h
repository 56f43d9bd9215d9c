// The market-clear driver: after a market-clear notice (a region from the text socket, or the
// sub-markets of a binary push 100), waits a random 5 to 60 seconds, so that engines receiving the
// same notice do not all ask at once, then fetches the quotes of the subscribed counters the
// notice concerns. It never subscribes; a failure is logged ("fail to refresh quote: {}") and not
// retried. Nothing cancels it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "engine/components/markets/market.h"
#include "engine/runtime/poll.h"
#include "engine/ws/dual/dual_ws.h"
#include "engine/ws/dual/refresh.h"

namespace engine::ws::dual {

// A region (text socket) or a non-empty list of sub-market names (binary socket), in notice order.
using MarketClearNotice = std::variant<components::markets::MarketRegion, std::vector<std::string>>;

inline constexpr std::chrono::milliseconds market_clear_jitter_min{5000};
inline constexpr std::chrono::milliseconds market_clear_jitter_max{60000};

// Draws the delay; the default is uniform over whole milliseconds in [5000, 60000], both included.
using JitterSource = std::function<std::chrono::milliseconds()>;
// Replaces the source (tests); an empty function restores the default.
void set_market_clear_jitter_source(JitterSource source);
std::chrono::milliseconds draw_market_clear_jitter();

// "HK" (the region's text), or ["A", "B"] for sub-markets.
std::string market_clear_notice_text(const MarketClearNotice& notice);

// The notice's selection: a region picks the counters of that region; sub-market names pick a
// counter when a name begins with its market and the stock store's record of it has one of the
// names as its sub-market (a counter without a record is never picked).
RefreshSelection market_clear_selection(MarketClearNotice notice);

runtime::Task<void> dual_market_clear_driver(DualWs& dual, MarketClearNotice notice);

// Where binary market-clear pushes start their drivers: `dual` from now on. By default they go to
// the process-wide pair (`ensure_dual_ws`).
void install_market_clear_driver(DualWs& dual);
void install_default_market_clear_driver();

}  // namespace engine::ws::dual
