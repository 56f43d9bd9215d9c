// Private test support of the text topics: a text connection opened on the loopback WebSocket
// server, and the text frames that server received.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/channel.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"
#include "engine/ws/connection/connection.h"
#include "testing/ws_server.h"

namespace engine::ws::text::topics::testing {

using runtime::eventually;

inline void run_void(runtime::Task<void> task) {
  runtime::run([](runtime::Task<void> t) -> runtime::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// A plain connection whose state and message channels are drained and dropped.
inline connection::ConnectionPtr drained_connection() {
  runtime::Channel<connection::ConnectionState> states(connection::state_channel_capacity);
  runtime::Channel<connection::TransportEvent> messages(connection::message_channel_capacity);
  auto c = connection::new_connection(connection::ConnectionKind::Plain, std::move(states.sender),
                                      std::move(messages.sender));
  auto drain_states = [](runtime::Receiver<connection::ConnectionState> rx) -> runtime::Task<void> {
    while (co_await rx.receive()) {
    }
  };
  auto drain_messages = [](runtime::Receiver<connection::TransportEvent> rx) -> runtime::Task<void> {
    while (co_await rx.receive()) {
    }
  };
  runtime::spawn(drain_states(std::move(states.receiver))).detach();
  runtime::spawn(drain_messages(std::move(messages.receiver))).detach();
  return c;
}

// The payloads of the text frames the server received, in order.
inline std::vector<std::string> text_frames(const mc::testing::WsServer& server) {
  std::vector<std::string> out;
  for (const auto& f : server.frames())
    if (f.kind == mc::testing::WsFrame::Kind::text) out.push_back(f.payload);
  return out;
}

inline bool wait_for_text_frames(const mc::testing::WsServer& server, std::size_t n) {
  return eventually([&] { return text_frames(server).size() >= n; });
}

// Closes the connection for good and waits for its supervisor.
inline void close_connection(const connection::ConnectionPtr& c) { run_void(connection::close_websocket(c)); }

}  // namespace engine::ws::text::topics::testing
