// The WebSocket family of exports: `wsClient` makes a `JsWs` (a new binary wire and text client
// installed as the process-wide pair, the task that applies its subscription updates, and the
// event pump that calls its JavaScript callback, replacing the previous client's); the other
// exports steer the pair.
//
// The box owns the sending end of the client's unbounded `subscription_queue`: the subscription
// exports put one `SubscriptionUpdate` on it and return; the client's command task applies the
// updates one at a time, in order. A queue whose task has ended refuses updates, which are then
// dropped without a trace.
//
// The exports never wait for a socket: opening, closing and subscribing run as tasks (on the main
// environment's loop context when called there, binding/loop_context.h, else on the engine
// runtime), and socket failures reach JavaScript only as state events of the pump.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "binding/box.h"
#include "binding/channel.h"
#include "binding/js.h"
#include "binding/persistent.h"
#include "engine/runtime/channel.h"
#include "engine/runtime/oneshot.h"
#include "engine/ws/binary/command.h"
#include "engine/ws/binary/wire.h"
#include "engine/ws/connection/state.h"
#include "engine/ws/text/text_client.h"
#include "engine/ws/text/topics/command.h"

namespace engine::ws::dual {
class DualWs;
}

namespace binding {

using engine::ws::connection::ConnectionState;
using engine::ws::text::topics::SubscriptionUpdate;

struct JsWs {
  static const BoxKind box_kind;

  // The URLs last applied through this box: those given to `wsClient`, then those of each
  // `wsSetURL` that reopened the pair.
  std::string binary_url;
  std::string text_url;
  engine::runtime::Sender<SubscriptionUpdate> subscription_queue;
};

// ----- states -----

// The combined state `wsState` answers: closed when either socket is closed; otherwise the text
// socket's state when the binary socket is open; otherwise reconnecting when either reconnects,
// else connecting.
ConnectionState ws_state_combined(ConnectionState binary, ConnectionState text) noexcept;
// Its number for JavaScript: 0 connecting, 1 open, 0 reconnecting, 3 closed (never 2).
int ws_state_number(ConnectionState combined) noexcept;

// The dual state of the pump's events: closed when either is closed; otherwise reconnecting when
// either reconnects; otherwise open when both are open; otherwise connecting.
ConnectionState combine_dual_state(ConnectionState binary, ConnectionState text) noexcept;

// The sub-type number of a push's type: "quote/" and one sub-type name ("quote/detail" 2);
// nothing for any other type ("quote/sub_market_clear", "rejected").
std::optional<std::uint16_t> push_subtype(std::string_view type) noexcept;

// Sends text frames through the pair's text client current at each send.
engine::ws::text::topics::TextFrameSend pair_text_send(engine::ws::dual::DualWs& pair);

// ----- tasks (ws_tasks.cpp) -----

struct PumpInputs {
  Channel channel;
  Persistent callback;
  engine::runtime::Receiver<engine::ws::binary::PushEvent> binary_pushes;
  engine::runtime::Receiver<engine::ws::binary::PushEvent> text_pushes;
  // The binary wire's ready channel: Open means authenticated.
  engine::runtime::Receiver<ConnectionState> binary_states;
  engine::runtime::Receiver<ConnectionState> text_states;
  // The binary wire, whose receive task hands its pushes straight to the pump's outbox.
  engine::ws::binary::WirePtr binary_wire = nullptr;
  // The callback's environment: on its loop the pump calls the callback without the channel.
  napi_env env = nullptr;
};

// What a new client puts into the process-wide pair.
struct ClientSockets {
  engine::ws::binary::BinaryClient binary;
  engine::ws::text::TextClientPtr text;
  std::string binary_url;
  std::string text_url;
};

// The steps on the process-wide pair that `wsClient`, `wsClose`, `wsSetURL` and `wsReconnect`
// start run on one queue, one at a time and each to its end, in the order the exports were called
// (so a close called after a client's open closes what that open installed, and never runs beside
// it). Each start_* call queues its step and returns at once; the pair is made first when it does
// not exist yet.
//
// A new client: retires the current client (its callback gets nothing from now on; its pump ends
// once a newer client's step has closed its sockets), starts the new client's event pump, and
// queues the client's step: close the pair, install the client's sockets, open them. A client
// replaced before its step ran skips it. `started` is sent once the step ran (or was skipped).
void start_ws_client(PumpInputs inputs, ClientSockets sockets, engine::runtime::OneshotSender<bool> started);
// Closes the pair.
void start_ws_close_task();
// Reopens the pair with the two URLs.
void start_ws_set_url_task(std::string binary_url, std::string text_url);
// Asks both sockets of the pair to reconnect (the step starts the reconnection and ends).
void start_ws_reconnect_task();

// ----- exports -----

napi_value ws_client(CallContext& cx);
napi_value ws_state(CallContext& cx);
napi_value ws_close(CallContext& cx);
napi_value ws_reconnect(CallContext& cx);
napi_value ws_set_url(CallContext& cx);
napi_value ws_subscribe(CallContext& cx);
napi_value ws_subscribe_v2(CallContext& cx);
napi_value ws_unsubscribe(CallContext& cx);
napi_value ws_unsubscribe_v2(CallContext& cx);
napi_value ws_resubscribe(CallContext& cx);

}  // namespace binding
