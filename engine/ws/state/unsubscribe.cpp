/*
 * Takes sub types back from the gateway in two locked passes with one request between them. The
 * first pass moves the released bits into `unsubscribing` and then collects every leaving bit in
 * the map, so leftovers of an earlier failed request go out too. The second pass runs only on a
 * confirmed answer: it clears the bits that were sent and drops entries with nothing subscribed or
 * wanted, whose counters then leave the store.
 */
#include "engine/ws/state/unsubscribe.h"

#include <fmt/ranges.h>

#include "engine/log/log.h"
#include "engine/proto/codec.h"
#include "engine/proto/messages_impl.h"

namespace engine::ws::state {
namespace {

using components::stock::Counter;
using components::stock::SubscriptionEntry;
constexpr std::string_view client_target = "engine::ws::binary::client";

}  // namespace

std::string encode_unsubscribe_request(const std::vector<SubscriptionEntry>& entries) {
  zq::quote::gateway::UnsubscribeRequest request;
  for (auto& pair : components::stock::subscription_entries_to_pairs(entries)) {
    auto* out = request.add_pairs();
    for (const std::int32_t t : pair.types) out->add_type(static_cast<zq::quote::gateway::SubscribeType>(t));
    out->set_counter_id(std::move(pair.counter_id));
  }
  return proto::encode(request);
}

runtime::Task<void> stock_store_unsubscribe(SubscriptionState& state, std::vector<SubscriptionEntry> released,
                                            BinaryRequest request, components::stock::StockStore& store) {
  SendTurn turn = co_await state.send_turn();
  std::vector<SubscriptionEntry> leaving;
  {
    auto locked = state.lock();
    for (const SubscriptionEntry& e : released) {
      // A counter without an entry gets one here, so a release of bits never recorded is still
      // sent and its confirmation finds an entry to drop.
      auto& masks = locked.entry_or_default(e.counter);
      masks.subscribed = masks.subscribed.without(e.sub_types);
      masks.wanted = masks.wanted.without(e.sub_types);
      masks.unsubscribing |= e.sub_types;
      // A quote request already out with these bits is queued before this unsubscribe: its
      // answer must not mark them subscribed again.
      locked.release_asked(e.counter, e.sub_types);
    }
    for (const auto& [counter, masks] : locked.subscriptions()) {
      if (!masks.unsubscribing.empty()) leaving.push_back(SubscriptionEntry{counter, masks.unsubscribing});
    }
  }
  if (leaving.empty()) co_return;

  LOG_DEBUG(client_target, "binary ws unsubscribing: {}", leaving);
  std::string body = encode_unsubscribe_request(leaving);
  auto answer = co_await request(kUnsubscribeQuote, std::move(body), std::move(turn));
  if (!answer) {
    LOG_ERROR(client_target, "fail to unsubscribe: {}", answer.error());
    co_return;
  }

  std::vector<Counter> forgotten;
  {
    auto locked = state.lock();
    for (const SubscriptionEntry& e : leaving) {
      SubscriptionMasks* masks = locked.entry(e.counter);
      // A clear, or another release's confirmation, may have removed the entry during the wait.
      if (!masks) continue;
      masks->unsubscribing = masks->unsubscribing.without(e.sub_types);
      // A counter subscribed again during the wait has a wanted or subscribed bit by now, which
      // keeps its entry and its store record.
      if (masks->subscribed.empty() && masks->wanted.empty()) {
        locked.remove(e.counter);
        forgotten.push_back(e.counter);
      }
    }
  }
  if (!forgotten.empty()) store.remove_counters(forgotten);
}

}  // namespace engine::ws::state
