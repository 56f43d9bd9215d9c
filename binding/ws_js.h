// The WebSocket family of exports: `wsClient` makes a `JsWs` (a new binary wire and text client
// installed as the process-wide pair, the task that applies its subscription updates, and the
// event pump that calls its JavaScript callback); the other exports steer the pair.
//
// The box owns the sending end of the client's unbounded `subscription_queue`: the subscription
// exports put one `SubscriptionUpdate` on it and return; the client's command task applies the
// updates one at a time, in order. A queue whose task has ended refuses updates, which are then
// dropped without a trace.
//
// The exports never wait for a socket: opening, closing and subscribing run as tasks on the
// engine runtime, and socket failures reach JavaScript only as state events of the pump.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "binding/box.h"
#include "binding/channel.h"
#include "binding/js.h"
#include "binding/persistent.h"
#include "engine/runtime/channel.h"
#include "engine/ws/binary/command.h"
#include "engine/ws/connection/state.h"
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
};

// Starts the client's event pump, detached; it runs for the life of the runtime.
void start_ws_event_pump(PumpInputs inputs);
// Closes the process-wide pair (made first when it does not exist yet), detached.
void start_ws_close_task();
// Reopens the process-wide pair with the two URLs, detached.
void start_ws_set_url_task(std::string binary_url, std::string text_url);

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
