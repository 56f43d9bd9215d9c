// The private events and their one process-wide broadcast: what the text socket's account,
// holdings and watchlist notices mean for the app state. Every text receive task sends on it;
// every App listens on it. Kept apart from the text channel itself so that the app state can
// listen without depending on the socket code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/components/markets/market.h"
#include "engine/runtime/broadcast.h"

namespace engine::ws::text {

// An account's cash, orders or positions changed. Two are equal when both members are (an absent
// member equals only an absent one).
struct AccountChanged {
  std::optional<std::string> account_channel;
  std::optional<std::string> aaid;
  friend bool operator==(const AccountChanged&, const AccountChanged&) = default;
};

// An account's holdings changed; equality as for `AccountChanged`.
struct HoldingsChanged {
  std::optional<std::string> account_channel;
  std::optional<std::string> aaid;
  friend bool operator==(const HoldingsChanged&, const HoldingsChanged&) = default;
};

// A watchlist group changed.
struct WatchlistChanged {
  std::string operation;
  std::int64_t group_id = 0;
  friend bool operator==(const WatchlistChanged&, const WatchlistChanged&) = default;
};

// A market-clear notice of a region; only ever pending, never broadcast.
struct MarketClear {
  components::markets::MarketRegion region;
  friend bool operator==(const MarketClear&, const MarketClear&) = default;
};

// The variant index is the kind's code: 0 account, 1 holdings, 2 watchlist, 3 market clear.
using PrivateEvent = std::variant<AccountChanged, HoldingsChanged, WatchlistChanged, MarketClear>;

// The process-wide channel of private events (capacity 32), made on first use by a sender or a
// subscriber and never closed. A value sent while nobody subscribes is dropped; a subscriber more
// than 32 values behind is told it lagged.
runtime::BroadcastSender<PrivateEvent>& private_event_channel();
// A receiver of every private event sent from now on (what each App holds).
runtime::BroadcastReceiver<PrivateEvent> subscribe_private_events();
inline constexpr std::size_t private_event_channel_capacity = 32;

}  // namespace engine::ws::text
