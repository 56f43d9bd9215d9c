#include "engine/ws/text/private/channel/private_channel.h"

namespace engine::ws::text {

runtime::BroadcastSender<PrivateEvent>& private_event_channel() {
  // Leaked on purpose: subscribers may outlive static destruction order.
  static auto* sender = [] {
    runtime::Broadcast<PrivateEvent> made(private_event_channel_capacity);
    // Only subscribers count as receivers: the first receiver goes away at once.
    return new runtime::BroadcastSender<PrivateEvent>(std::move(made.sender));
  }();
  return *sender;
}

runtime::BroadcastReceiver<PrivateEvent> subscribe_private_events() { return private_event_channel().subscribe(); }

}  // namespace engine::ws::text
