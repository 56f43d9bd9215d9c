#include "engine-signal/app/account_events.h"

namespace engine_signal::app {

engine::runtime::BroadcastSender<AccountEvent>& account_event_sender() {
  // Built once, never destroyed: the broadcast lives for the whole process.
  static auto* sender = [] {
    engine::runtime::Broadcast<AccountEvent> broadcast(account_event_capacity);
    return new engine::runtime::BroadcastSender<AccountEvent>(std::move(broadcast.sender));
  }();
  return *sender;
}

engine::runtime::BroadcastReceiver<AccountEvent> subscribe_account_events() { return account_event_sender().subscribe(); }

}  // namespace engine_signal::app
