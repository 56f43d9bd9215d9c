/*
 * Turns the JavaScript WebSocket calls into work on one process-wide pair of a binary and a text
 * socket. Making a client builds its sockets, a command task and a box that holds the sending end
 * of that task's queue. Subscription calls read their whole argument, then put one update on the
 * queue, and the task applies it through operations bound to the pair. Opening, closing and
 * reconnecting only start tasks, inside a scope that selects the main environment's loop. The
 * state functions reduce two socket states to one answer.
 */
#include "binding/ws_js.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "binding/loop_context.h"
#include "binding/ws_api/params.h"
#include "binding/ws_api/topics.h"
#include "engine/components/stock/sub_types.h"
#include "engine/helper/decode/std_map_string_string.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/record.h"
#include "engine/ws/binary/wire.h"
#include "engine/ws/connection/connection.h"
#include "engine/ws/dual/dual_ws.h"
#include "engine/ws/text/text_client.h"
#include "engine/ws/text/topics/resubscribe.h"
#include "engine/ws/text/topics/topics.h"

namespace binding {

namespace json = engine::util::json;
namespace dual = engine::ws::dual;
namespace topics = engine::ws::text::topics;
namespace rt = engine::runtime;
using engine::components::stock::SubscriptionEntry;

const BoxKind JsWs::box_kind{"marketcore::ws::JsWs"};

namespace {

constexpr std::string_view log_target = "marketcore::ws";

// ----- client features -----

struct ClientFeatures {
  engine::helper::decode::TextMap features;
};

json::ReadResult<engine::helper::decode::TextMap> read_feature_map(const json::Value& v) {
  return engine::helper::decode::read_std_map_string_string(v);
}

// The parameter is never read: its type alone picks this overload. The map may stand under
// "features" or "client_features".
constexpr auto json_record(const ClientFeatures*) {
  return json::record<ClientFeatures>(
      "ClientFeatures", json::field("features", &ClientFeatures::features).alias("client_features").read_with(read_feature_map));
}

// Argument 3 of `wsClient`: a text that does not read, for any reason, means no features.
std::map<std::string, std::string> read_client_features(const std::optional<std::string>& text) {
  std::map<std::string, std::string> out;
  if (!text) return out;
  auto read = json::read_text<ClientFeatures>(*text);
  if (!read) return out;
  // `emplace` keeps the value already there, so should a key come twice, the first one wins.
  for (auto& [key, value] : read->features) out.emplace(key, std::move(value));
  return out;
}

// ----- the command task of a client -----

rt::Task<void> subscribe_on_pair(dual::DualWs& pair, std::vector<SubscriptionEntry> entries) {
  (void)co_await dual::ws_state_subscribe(pair, std::move(entries));
}

// The pair's own unsubscribe (the release and its one request), kept for the process's life.
dual::DualRemountOperations& pair_operations(dual::DualWs& pair) {
  // Built on the first call and bound to that call's pair; later calls ignore their argument,
  // which works only while every caller passes the same process-wide pair.
  static dual::DualRemountOperations operations(pair);
  return operations;
}

// The operations hold the pair by reference, so it must outlive the command task that uses them.
topics::CommandOperations command_operations(dual::DualWs& pair, rt::OneshotReceiver<bool> started) {
  topics::CommandOperations operations;
  // Shared ownership makes the lambda below copyable even though it holds a receiver that is moved
  // in.
  auto held = std::make_shared<rt::OneshotReceiver<bool>>(std::move(started));
  // The coroutine reaches `held` through the lambda object, so `operations.started` must stay
  // alive until the task it returned has finished. The received value is ignored: true and false
  // release the wait alike.
  operations.started = [held]() -> rt::Task<void> { (void)co_await held->receive(); };
  operations.binary_subscribe = [&pair](std::vector<SubscriptionEntry> entries) {
    return subscribe_on_pair(pair, std::move(entries));
  };
  operations.binary_unsubscribe = [&pair](std::vector<SubscriptionEntry> entries) {
    return pair_operations(pair).unsubscribe(std::move(entries));
  };
  topics::bind_text_operations(operations, pair.text_state, pair_text_send(pair));
  return operations;
}

// ----- the subscription exports -----

// Puts the update on the box's queue; a queue whose task has ended drops it silently.
void queue_update(JsWs& box, SubscriptionUpdate update) { (void)box.subscription_queue.try_send(std::move(update)); }

// Nothing is queued until the whole argument has been read, so a bad one throws and changes no
// subscription. One call makes one update even when its texts are mixed: "quote/detail/ST/US/ABC"
// and "news_v2" travel together, as one entry and one topic.
napi_value subscribe_topics(CallContext& cx, bool subscribe) {
  JsWs* self = downcast_this<JsWs>(cx);
  if (!self) return nullptr;
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto texts = ws_api::topic_texts_argument(text);
  if (!texts) return js_throw_error(cx.env(), texts.error());
  auto split = ws_api::parse_quote_topics(*texts);
  SubscriptionUpdate update;
  update.subscribe = subscribe;
  update.entries = std::move(split.entries);
  update.topics = std::move(split.topics);
  queue_update(*self, std::move(update));
  return js_undefined(cx.env());
}

// Takes records instead of topic texts and leaves `update.topics` empty, so these calls reach the
// binary socket only.
napi_value subscribe_records(CallContext& cx, bool subscribe) {
  JsWs* self = downcast_this<JsWs>(cx);
  if (!self) return nullptr;
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto entries = ws_api::subscriptions_argument(text);
  if (!entries) return js_throw_error(cx.env(), entries.error());
  SubscriptionUpdate update;
  update.subscribe = subscribe;
  update.entries = std::move(*entries);
  queue_update(*self, std::move(update));
  return js_undefined(cx.env());
}

}  // namespace

topics::TextFrameSend pair_text_send(dual::DualWs& pair) {
  // Looks the client up again for each send, so a sender made before a client was replaced still
  // uses the new connection. With no text client it yields null.
  return topics::send_through_connection([&pair]() -> engine::ws::connection::ConnectionPtr {
    auto text = pair.text();
    return text ? text->connection : nullptr;
  });
}

// ----- states -----

ConnectionState ws_state_combined(ConnectionState binary, ConnectionState text) noexcept {
  if (binary == ConnectionState::Closed || text == ConnectionState::Closed) return ConnectionState::Closed;
  // With the binary socket open the text socket decides: open and opening give opening, open and
  // reconnecting give reconnecting.
  if (binary == ConnectionState::Open) return text;
  if (binary == ConnectionState::Reconnecting || text == ConnectionState::Reconnecting) return ConnectionState::Reconnecting;
  return ConnectionState::Opening;
}

int ws_state_number(ConnectionState combined) noexcept {
  switch (combined) {
    case ConnectionState::Open:
      return 1;
    case ConnectionState::Closed:
      return 3;
    default:
      return 0;
  }
}

// For the four states named here this gives the same answers as `ws_state_combined`, reached by
// testing in another order. A change to one rule therefore makes `wsState` and the pump's events
// disagree.
ConnectionState combine_dual_state(ConnectionState binary, ConnectionState text) noexcept {
  if (binary == ConnectionState::Closed || text == ConnectionState::Closed) return ConnectionState::Closed;
  if (binary == ConnectionState::Reconnecting || text == ConnectionState::Reconnecting) return ConnectionState::Reconnecting;
  if (binary == ConnectionState::Open && text == ConnectionState::Open) return ConnectionState::Open;
  return ConnectionState::Opening;
}

std::optional<std::uint16_t> push_subtype(std::string_view type) noexcept {
  auto rest = ws_api::strip_topic_prefix(type, ws_api::quote_topic_prefix);
  if (!rest) return std::nullopt;
  // The whole rest must be one name. "quote/detail/ST/US/ABC" is a valid topic but gives nothing
  // here, since "detail/ST/US/ABC" is no sub-type.
  auto flag = engine::components::stock::parse_subscription_type(*rest);
  if (!flag) return std::nullopt;
  return flag->bits();
}

// ----- exports -----

napi_value ws_client(CallContext& cx) {
  // Every argument is read before anything is made: a thrown TypeError leaves nothing behind.
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, binary_url);
  MC_REQUIRE_STRING_ARGUMENT(cx, 1, text_url);
  napi_value callback = js_function_argument(cx, 2);
  if (!callback) return nullptr;
  auto features = read_client_features(js_optional_string_argument(cx, 3));
  Persistent callback_ref = Persistent::create(cx.env(), callback);

  cx.ensure_runtime();
  // On the main environment, the pair, the client's sockets and tasks and its pump live on its
  // loop context (loop_context.h).
  MainLoopScope home(cx.env());
  dual::DualWs& pair = dual::ensure_dual_ws();
  auto wire = engine::ws::binary::spawn_binary_wire(std::move(features));
  auto text = engine::ws::text::text_client_start();

  // Ties the command task to the client's opening step: the task gets the receiving end,
  // `start_ws_client` the sending end, so updates queued right after `wsClient` can wait until the
  // new sockets are in place.
  auto [started_tx, started_rx] = rt::Oneshot<bool>();
  auto [queue_tx, queue_rx] = rt::Channel<SubscriptionUpdate>(rt::unbounded);
  auto operations = command_operations(pair, std::move(started_rx));
  rt::spawn(topics::ws_command_task(pair.subscription_store, std::move(operations), std::move(queue_rx))).detach();

  // `wire.client.wire` is copied here because the next statement moves `wire.client` away;
  // swapping the two would hand the pump a moved-from client.
  PumpInputs inputs{js_channel(cx.env()),        std::move(callback_ref), std::move(wire.pushes),
                    std::move(text.events),      std::move(wire.ready),   std::move(text.states),
                    wire.client.wire,            cx.env()};
  // The URLs are copied, not moved, as the box below still needs them for the comparison in
  // `ws_set_url`.
  ClientSockets sockets{std::move(wire.client), std::move(text.client), binary_url, text_url};
  start_ws_client(std::move(inputs), std::move(sockets), std::move(started_tx));

  return js_box(cx.env(), JsWs{std::move(binary_url), std::move(text_url), std::move(queue_tx)});
}

napi_value ws_set_url(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, binary_url);
  MC_REQUIRE_STRING_ARGUMENT(cx, 1, text_url);
  JsWs* self = downcast_this<JsWs>(cx);
  if (!self) return nullptr;
  // Both URLs must match to skip; one changed URL reopens both sockets. Only this box's URLs
  // count, not those applied through another client's box.
  if (binary_url == self->binary_url && text_url == self->text_url) {
    LOG_DEBUG(log_target, "skip some ws urls");
    return js_undefined(cx.env());
  }
  // Compared with what this box applied last, so going back to earlier URLs reopens the pair.
  self->binary_url = binary_url;
  self->text_url = text_url;
  cx.ensure_runtime();
  MainLoopScope home(cx.env());
  start_ws_set_url_task(std::move(binary_url), std::move(text_url));
  return js_undefined(cx.env());
}

napi_value ws_state(CallContext& cx) {
  cx.ensure_runtime();
  MainLoopScope home(cx.env());
  // Makes the pair if there is none yet, so the state can be asked before any client exists. A
  // missing socket counts as closed, and the answer is then 3.
  dual::DualWs& pair = dual::ensure_dual_ws();
  auto binary_client = pair.binary();
  auto text_client = pair.text();
  auto binary = binary_client ? engine::ws::connection::ws_state_code(*binary_client->wire->connection) : ConnectionState::Closed;
  auto text = text_client ? engine::ws::connection::ws_state_code(*text_client->connection) : ConnectionState::Closed;
  return js_new_number(cx.env(), ws_state_number(ws_state_combined(binary, text)));
}

// Never looks at `this`: the call acts on the process-wide pair, so calling it on an older
// client's box closes the current client's sockets.
napi_value ws_close(CallContext& cx) {
  cx.ensure_runtime();
  MainLoopScope home(cx.env());
  start_ws_close_task();
  return js_undefined(cx.env());
}

napi_value ws_reconnect(CallContext& cx) {
  cx.ensure_runtime();
  MainLoopScope home(cx.env());
  start_ws_reconnect_task();
  return js_undefined(cx.env());
}

// These four differ only in the argument form and the flag. Called on one box they share its
// queue, so a subscribe followed by an unsubscribe is applied in that order, whichever forms are
// mixed.
napi_value ws_subscribe(CallContext& cx) { return subscribe_topics(cx, true); }
napi_value ws_unsubscribe(CallContext& cx) { return subscribe_topics(cx, false); }
napi_value ws_subscribe_v2(CallContext& cx) { return subscribe_records(cx, true); }
napi_value ws_unsubscribe_v2(CallContext& cx) { return subscribe_records(cx, false); }

napi_value ws_resubscribe(CallContext& cx) {
  cx.ensure_runtime();
  MainLoopScope home(cx.env());
  dual::DualWs& pair = dual::ensure_dual_ws();
  auto binary = pair.binary();
  // Runs as its own task, outside both the box's update queue and the queue of open and close
  // steps, so it has no fixed order against updates still waiting there.
  rt::spawn(topics::ws_resubscribe_task(pair.subscription_state, *binary, pair.text_state, pair_text_send(pair))).detach();
  return js_undefined(cx.env());
}

}  // namespace binding
