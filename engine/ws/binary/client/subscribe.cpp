/*
 * Turns subscription entries into a gateway subscribe request, and the gateway's refusals back
 * into entries and events. `binary_ws_subscribe` drives the work: entries become pairs, the
 * encoded request goes out on the client's wire, and the refused pairs of the answer are converted
 * and sent on one by one as push events before they are returned. The converters hold no state and
 * touch no connection.
 */
#include "engine/ws/binary/client/subscribe.h"

#include <fmt/ranges.h>

#include "engine/api/request/envelope.h"
#include "engine/log/log.h"
#include "engine/proto/messages_impl.h"
#include "engine/ws/binary/client/quote_requests.h"
#include "engine/ws/binary/client/request.h"

namespace engine::ws::binary::client {

namespace st = components::stock;

// The output has the length and order of `pairs`. A pair is not skipped when its counter fails to
// parse, so entry i still belongs to pair i.
std::vector<SubscriptionEntry> subscription_entries_from_pairs(std::span<const SubscriptionPair> pairs) {
  std::vector<SubscriptionEntry> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) {
    auto counter = st::parse_counter(p.counter_id);
    out.push_back(SubscriptionEntry{counter ? *counter : st::Counter(), st::sub_types_from_subscribe_types(p.types)});
  }
  return out;
}

void make_subscription_entries(std::span<const st::Counter> counters, st::SubTypes mask, std::vector<SubscriptionEntry>& out) {
  out.reserve(out.size() + counters.size());
  for (const auto& c : counters) out.push_back(SubscriptionEntry{c, mask});
}

PushEvent rejected_subscription_event(const st::Counter& counter, st::SubTypes mask) {
  PushEvent event;
  event.type = "rejected";
  event.data = util::json::Value(
      util::json::Object{{"subtypes", util::json::Value(static_cast<std::uint64_t>(mask.bits()))}});
  event.counter_id = counter;
  event.command = Command::other(rejected_event_command);
  return event;
}

api::http::AsyncResult<std::vector<SubscriptionEntry>> binary_ws_subscribe(BinaryClient client,
                                                                           std::vector<SubscriptionEntry> entries,
                                                                           runtime::AsyncMutex::Guard held_until_queued) {
  if (entries.empty()) co_return std::vector<SubscriptionEntry>();
  LOG_DEBUG(log_target, "binary ws subscribing: {}", entries);
  gw::SubscribeRequest request;
  for (const auto& pair : st::subscription_entries_to_pairs(entries)) {
    auto* p = request.add_pairs();
    p->set_counter_id(pair.counter_id);
    for (auto t : pair.types) p->add_type(static_cast<gw::SubscribeType>(t));
  }
  Bytes body = proto::encode(request);
  // Copied rather than moved out, because the events further down still go through `client`.
  WirePtr wire = client.wire;
  auto answer = co_await wire_request(std::move(wire), Command::SubscribeQuote, std::nullopt, std::move(body), Bytes(),
                                      WireGate::Ready, std::move(held_until_queued));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Decoding comes before any event, so a body that does not parse returns an error and pushes
  // nothing.
  auto decoded = proto::decode<gw::SubscribeResponse>(answer->body);
  if (!decoded) co_return std::unexpected(api::request::decode_protobuf_error(decoded.error().message));
  std::vector<SubscriptionPair> pairs;
  for (const auto& p : decoded->rejected())
    pairs.push_back(SubscriptionPair{std::vector<std::int32_t>(p.type().begin(), p.type().end()), p.counter_id()});
  auto rejected = subscription_entries_from_pairs(pairs);
  for (const auto& entry : rejected) {
    PushEvent event = rejected_subscription_event(entry.counter, entry.sub_types);
    // Awaited one at a time, which keeps the answer's order. A full channel holds back the return
    // of this call until the receiver makes room.
    co_await binary_client_channel_send(client, std::move(event));
  }
  co_return rejected;
}

}  // namespace engine::ws::binary::client
