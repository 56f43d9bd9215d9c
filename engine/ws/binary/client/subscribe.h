// Subscriptions on the binary socket: entries to the gateway's pairs and back, the subscribe
// request, and the "rejected" events the gateway's refusals become for JavaScript.
#pragma once

#include <span>
#include <vector>

#include "engine/api/http/result.h"
#include "engine/components/stock/sub_types.h"
#include "engine/ws/binary/command.h"
#include "engine/ws/binary/wire.h"

namespace engine::ws::binary::client {

using components::stock::SubscriptionEntry;
using components::stock::SubscriptionPair;

// Event command of a refused subscription.
inline constexpr std::uint32_t rejected_event_command = 9999;

// One entry per pair: a counter that does not parse is the empty counter; unknown numbers no bit.
std::vector<SubscriptionEntry> subscription_entries_from_pairs(std::span<const SubscriptionPair> pairs);
// Appends one entry per counter, each with the whole mask.
void make_subscription_entries(std::span<const components::stock::Counter> counters, components::stock::SubTypes mask,
                               std::vector<SubscriptionEntry>& out);
// {type "rejected", data {"subtypes": mask}, the counter, no body, command Other(9999)}.
PushEvent rejected_subscription_event(const components::stock::Counter& counter, components::stock::SubTypes mask);

// Sends the entries (command 16) and hands each rejected pair, in answer order, to the client's
// push-event channel as a "rejected" event. Gives the rejected entries; an empty list sends nothing.
// `held_until_queued` is let go once the request is queued (see `wire_request`).
api::http::AsyncResult<std::vector<SubscriptionEntry>> binary_ws_subscribe(
    BinaryClient client, std::vector<SubscriptionEntry> entries, runtime::AsyncMutex::Guard held_until_queued = {});

}  // namespace engine::ws::binary::client
