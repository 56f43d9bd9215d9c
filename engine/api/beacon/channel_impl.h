// Private: the channel behind `BeaconClient`, for the worker and the tests.
#pragma once

#include <cstddef>
#include <utility>

#include "engine/api/beacon/client.h"
#include "engine/runtime/channel.h"

namespace engine::api::beacon {

namespace detail {
struct BeaconChannel {
  explicit BeaconChannel(runtime::Sender<BeaconMessage> sender) : tx(std::move(sender)) {}
  runtime::Sender<BeaconMessage> tx;
};
}  // namespace detail

// A send never waits. The channel holds at most as many messages as the worker keeps records
// (1,001): senders fed from outside (JavaScript, every request) cannot grow it without bound while
// the worker is busy with a send; a message that finds it full is handed back like one sent to an
// ended worker, and every sender drops it.
inline constexpr std::size_t beacon_channel_capacity = 1001;

struct BeaconChannelAccess {
  static BeaconClient make(runtime::Sender<BeaconMessage> sender) {
    return BeaconClient(std::make_shared<detail::BeaconChannel>(std::move(sender)));
  }
};

// A new channel: the client (its sending end) and the worker's receiving end.
inline std::pair<BeaconClient, runtime::Receiver<BeaconMessage>> new_beacon_channel() {
  runtime::Channel<BeaconMessage> channel(beacon_channel_capacity);
  return {BeaconChannelAccess::make(std::move(channel.sender)), std::move(channel.receiver)};
}

}  // namespace engine::api::beacon
