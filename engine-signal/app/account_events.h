// The account events that reach the App: the text push channel's private events, on its one
// process-wide broadcast (room for 32 events; a receiver that falls further behind loses the
// oldest). Made on first use by whichever side comes first, the text push channel sending or an
// App subscribing, and never closed. An event sent while nobody is subscribed is dropped.
//
// The App acts on `AccountChanged` alone; holdings and watchlist changes pass it by, and a
// market-clear notice is never broadcast.
#pragma once

#include "engine/runtime/broadcast.h"
#include "engine/ws/text/private/channel/private_channel.h"

namespace engine_signal::app {

using AccountEvent = engine::ws::text::PrivateEvent;
using engine::ws::text::AccountChanged;
using engine::ws::text::HoldingsChanged;
using engine::ws::text::WatchlistChanged;

// A receiver that sees the events sent from now on.
inline engine::runtime::BroadcastReceiver<AccountEvent> subscribe_account_events() {
  return engine::ws::text::subscribe_private_events();
}

}  // namespace engine_signal::app
