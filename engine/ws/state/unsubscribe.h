// The release of quote subscriptions that no owner holds any more: mark the bits as leaving,
// unsubscribe every leaving bit with one binary request, and on the gateway's confirmation forget
// the counters left with nothing subscribed or wanted (their state entries, `Stock` records and
// live K-line series), sending {0, ""} for each on the store's change channel.
//
// The request goes through `BinaryRequest`, the binary socket's request operation (command, body
// bytes; the answer body is not used), passed in so that tests can script it. No lock is held
// across it; cancelling the operation while it is in flight leaves the bits marked as leaving.
// The state's send turn is held from marking the bits until the request is queued: the operation
// lets go of it then (or when it cannot send). The released bits also leave the open asks of quote
// requests (ws_state.h), whose answers then do not mark them subscribed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "engine/components/stock/store/stock_store.h"
#include "engine/components/stock/sub_types.h"
#include "engine/runtime/poll.h"
#include "engine/ws/state/subscription_state.h"

namespace engine::ws::state {

// The error is the request's display text.
using BinaryRequest = std::function<runtime::Task<std::expected<void, std::string>>(std::uint32_t command,
                                                                                    std::string body, SendTurn turn)>;

inline constexpr std::uint32_t kUnsubscribeQuote = 17;

// `UnsubscribeRequest` {pairs} encoded, one pair per entry.
std::string encode_unsubscribe_request(const std::vector<components::stock::SubscriptionEntry>& entries);

runtime::Task<void> stock_store_unsubscribe(SubscriptionState& state,
                                            std::vector<components::stock::SubscriptionEntry> released,
                                            BinaryRequest request, components::stock::StockStore& store);

}  // namespace engine::ws::state
