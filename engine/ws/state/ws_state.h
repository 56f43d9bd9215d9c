// The operations on the dual connection's `SubscriptionState`: confirmed bits (`ws_state_add`),
// bits a quote request asked for (`ws_state_note_requests`), the list to refresh and subscribe again
// (`ws_state_snapshot`), the reset on close (`ws_state_clear`) and the subscribe that sends every
// wanted bit (`ws_state_subscribe`).
//
// How one bit of one counter moves:
//   note_requests, not served       wanted set, unsubscribing cleared
//   note_requests served / add      subscribed set, wanted cleared
//   subscribe, before the request   wanted set, unsubscribing cleared
//   subscribe, confirmed            subscribed set, wanted cleared (bits still wanted then)
//   subscribe, rejected             cleared from all three masks
//
// Each operation takes the state's lock once per map update and never across a wait: the
// subscribe releases it for the exchange with the gateway and takes it again afterwards. The
// subscribe holds the state's send turn from marking the pairs until its request is queued.
//
// A quote request whose answer subscribes (its sub types travel with it) asks first
// (`ws_state_ask`): it takes the send turn, which it hands to its request, and its pairs stay
// asked until the answer is noted (`ws_state_note_asked`, the note of `ws_state_note_requests`
// for the bits no release took out meanwhile). A release decided before the ask is queued before
// the request and the answer marks the bits as usual; one decided after it is queued after the
// request, so the gateway ends without the bits, and the answer leaves them as the release left
// them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/api/http/result.h"
#include "engine/components/stock/sub_types.h"
#include "engine/runtime/poll.h"
#include "engine/ws/state/subscription_state.h"

namespace engine::ws::state {

using components::stock::SubscriptionEntry;

// The binary socket's subscribe: sends the entries, gives back the ones the gateway rejected. It
// lets go of `turn` as soon as the request is queued on the socket (or cannot be).
using SubscribeRequest = std::function<api::http::AsyncResult<std::vector<SubscriptionEntry>>(
    std::vector<SubscriptionEntry> entries, SendTurn turn)>;

// The pairs of one quote request from its ask until its answer is noted. An ask dropped unnoted
// (its task was cancelled) is forgotten.
class AskedSubscriptions {
 public:
  AskedSubscriptions() = default;  // asks nothing
  AskedSubscriptions(AskedSubscriptions&& other) noexcept;
  AskedSubscriptions& operator=(AskedSubscriptions&& other) noexcept;
  ~AskedSubscriptions();

  // The send turn, for the request to let go of once it is queued.
  SendTurn take_turn() { return std::move(turn_); }

 private:
  friend runtime::Task<AskedSubscriptions> ws_state_ask(SubscriptionState&, std::vector<SubscriptionEntry>);
  friend void ws_state_note_asked(AskedSubscriptions, std::span<const SubscriptionEntry>, bool);
  SubscriptionState* state_ = nullptr;
  std::uint64_t ask_ = 0;
  SendTurn turn_;
};

void ws_state_add(SubscriptionState& state, std::span<const SubscriptionEntry> pairs);
void ws_state_note_requests(SubscriptionState& state, std::span<const SubscriptionEntry> pairs, bool served);
// Takes the send turn and records the pairs as asked; changes no mask.
runtime::Task<AskedSubscriptions> ws_state_ask(SubscriptionState& state, std::vector<SubscriptionEntry> pairs);
// `ws_state_note_requests` of the pairs, each less the bits released since the ask, in one
// holding of the lock. An empty ask (`AskedSubscriptions{}`) notes nothing.
void ws_state_note_asked(AskedSubscriptions asked, std::span<const SubscriptionEntry> pairs, bool served);
// One entry (counter, subscribed | wanted) per counter whose union is not empty; map order.
std::vector<SubscriptionEntry> ws_state_snapshot(SubscriptionState& state);
void ws_state_clear(SubscriptionState& state);

// Marks the pairs wanted and subscribes every wanted bit of every counter. True when there was
// nothing to send or the gateway answered; false (after "fail to subscribe: {}") when the request
// failed, leaving the bits wanted.
runtime::Task<bool> ws_state_subscribe(SubscriptionState& state, SubscribeRequest subscribe,
                                       std::vector<SubscriptionEntry> pairs);

}  // namespace engine::ws::state
