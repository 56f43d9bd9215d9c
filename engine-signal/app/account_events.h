// The account events that reach the App: the process-wide account-event broadcast (room for 32
// events; a receiver that falls further behind loses the oldest). Made on first use by whichever
// side comes first, the text push channel sending or an App subscribing, and never closed.
// An event sent while nobody is subscribed is dropped.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "engine/runtime/broadcast.h"

namespace engine_signal::app {

struct AccountChanged {
  std::string account_channel;
  std::optional<std::string> aaid;
};
struct HoldingChanged {
  std::string account_channel;
  std::optional<std::string> aaid;
};
struct WatchlistEvent {
  std::string group_id;
  std::string operation;
};
struct WatchlistChanged {
  WatchlistEvent event;
};
using AccountEvent = std::variant<AccountChanged, HoldingChanged, WatchlistChanged>;

inline constexpr std::size_t account_event_capacity = 32;

// The sending side, for the text push channel.
engine::runtime::BroadcastSender<AccountEvent>& account_event_sender();
// A receiver that sees the events sent from now on.
engine::runtime::BroadcastReceiver<AccountEvent> subscribe_account_events();

}  // namespace engine_signal::app
