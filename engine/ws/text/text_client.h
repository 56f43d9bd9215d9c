// `TextClient`: the client of the text socket of the dual connection. It holds the socket's
// `Connection` (plain kind), which the dual connection opens, reconnects and closes.
//
//   auto started = text_client_start();          // on the engine runtime
//   dual.store_text(started.client);             // the socket is opened by `open_dual_ws`
//   ... read started.events and started.states, or drop them ...
//
// The client's message task is the only reader of the socket's messages. It runs until the event
// receiver is gone ("exit text message task"); an ended message channel alone does not end it.
// Until the text protocol's receive loop is plugged in (`set_text_message_task`), the task takes
// every message and drops it.
#pragma once

#include <functional>
#include <memory>

#include "engine/runtime/channel.h"
#include "engine/runtime/poll.h"
#include "engine/ws/binary/command.h"
#include "engine/ws/connection/connection.h"

namespace engine::ws::text {

using connection::ConnectionState;
using connection::TransportEvent;

inline constexpr std::size_t event_channel_capacity = 1024;

struct TextClient {
  connection::ConnectionPtr connection;
};
using TextClientPtr = std::shared_ptr<TextClient>;

struct StartedTextClient {
  TextClientPtr client;
  runtime::Receiver<binary::PushEvent> events;
  runtime::Receiver<ConnectionState> states;
};

// The body of a client's message task: the socket's messages in, text events out.
using TextMessageTask =
    std::function<runtime::Task<void>(runtime::Receiver<TransportEvent> messages, runtime::Sender<binary::PushEvent> events)>;

// Replaces the message task of clients started from now on; an empty function restores the
// placeholder. Meant to be called once at start-up.
void set_text_message_task(TextMessageTask task);

// The placeholder: drops every message until the event receiver is gone.
runtime::Task<void> drop_text_messages(runtime::Receiver<TransportEvent> messages,
                                       runtime::Sender<binary::PushEvent> events);

// Creates the connection (plain kind) with its state and message channels, and the event channel,
// and starts the message task. Must run on the engine runtime.
StartedTextClient text_client_start(transport::ConnectOptions connect_options = {});

}  // namespace engine::ws::text
