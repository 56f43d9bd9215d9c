// Sending the dual connection's subscriptions again: the text topics each time the text socket
// reports "open" (`text_resubscribe_task`), and on the JavaScript `wsResubscribe` both the text
// topics and the binary socket's shared subscription state (`ws_resubscribe_task`).
#pragma once

#include <vector>

#include "engine/components/stock/sub_types.h"
#include "engine/runtime/poll.h"
#include "engine/ws/binary/wire.h"
#include "engine/ws/state/subscription_state.h"
#include "engine/ws/text/topics/topic_state.h"
#include "engine/ws/text/topics/topics.h"

namespace engine::ws::text::topics {

inline constexpr std::string_view binary_state_log_target = "engine::ws::state";

// What the state asks for: one entry per counter whose subscribed or wanted bits are not empty,
// with their union, in the map's order.
std::vector<components::stock::SubscriptionEntry> subscription_snapshot(state::SubscriptionState& state);
// The gateway confirmed the bits: each entry's bits become subscribed and leave wanted.
void add_confirmed_subscriptions(state::SubscriptionState& state,
                                 const std::vector<components::stock::SubscriptionEntry>& entries);

// Takes the snapshot, (re)opens the client's connection with the URL source it already has and
// subscribes the snapshot on it; then the entries count as subscribed. A failure is logged
// ("fail to resubscribe ws state: {}") and leaves the state unchanged. `state` must outlive the task.
runtime::Task<bool> binary_resubscribe(state::SubscriptionState& state, binary::BinaryClient client);

// `text_resubscribe` once; for the event pump on each "open" of the text socket.
runtime::Task<void> text_resubscribe_task(TextTopicState& topics, TextFrameSend send);
// Both resubscriptions side by side, both awaited; their results are not used.
runtime::Task<void> ws_resubscribe_task(state::SubscriptionState& state, binary::BinaryClient client,
                                        TextTopicState& topics, TextFrameSend send);

}  // namespace engine::ws::text::topics
