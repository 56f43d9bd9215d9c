// Test support of the binary wire: a wire on a loopback gateway with its ready and push channels
// drained into lists.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/log/capture.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"
#include "engine/ws/binary/wire.h"
#include "engine/ws/transport/test_support_impl.h"
#include "testing/quote_gateway.h"

namespace engine::ws::binary::testing {

using transport::testing::eventually;

struct Drained {
  std::mutex mutex;
  std::vector<ConnectionState> ready;
  std::vector<PushEvent> pushes;
};

inline runtime::Task<void> drain_ready(runtime::Receiver<ConnectionState> rx, std::shared_ptr<Drained> d) {
  while (auto s = co_await rx.receive()) {
    std::lock_guard lock(d->mutex);
    d->ready.push_back(*s);
  }
}

inline runtime::Task<void> drain_pushes(runtime::Receiver<PushEvent> rx, std::shared_ptr<Drained> d) {
  while (auto e = co_await rx.receive()) {
    std::lock_guard lock(d->mutex);
    d->pushes.push_back(std::move(*e));
  }
}

inline runtime::Task<bool> connect_at_once(WirePtr, std::shared_ptr<SharedOtpSession>) { co_return true; }

// A wire whose owner drains both channels. `connect` defaults to a run that succeeds at once.
struct WireUnderTest {
  std::shared_ptr<Drained> drained = std::make_shared<Drained>();
  WirePtr wire;
  runtime::AbortHandle ready_drain;
  runtime::AbortHandle push_drain;

  // With `take_ready` false the ready states stay in their channel until `start_taking_ready`:
  // the receive task then stops at the second state it must pass on.
  explicit WireUnderTest(ConnectRunner connect = connect_at_once, WireOptions options = WireOptions::Quote,
                         bool take_ready = true) {
    auto spawned = spawn_binary_wire({}, std::move(connect), options);
    wire = spawned.client.wire;
    held_ready.emplace(std::move(spawned.ready));
    if (take_ready) start_taking_ready();
    push_drain = runtime::spawn(drain_pushes(std::move(spawned.pushes), drained));
  }

  void start_taking_ready() {
    if (!held_ready) return;
    ready_drain = runtime::spawn(drain_ready(std::move(*held_ready), drained));
    held_ready.reset();
  }
  std::optional<runtime::Receiver<ConnectionState>> held_ready;

  // Opens one transport to `url` (without a supervisor).
  bool open_transport(const std::string& url) {
    auto target = transport::testing::parse_url(url);
    wire->connection->auth_url = std::make_shared<const connection::UrlSource>(
        [target]() -> api::http::AsyncResult<api::http::Url> { co_return target; });
    return runtime::run(connection::open_transport(wire->connection)).has_value();
  }
  // Opens one transport and waits until the owner has seen Open.
  bool open(const std::string& url) {
    const auto before = ready_count(ConnectionState::Open);
    if (!open_transport(url)) return false;
    return eventually([&] { return ready_count(ConnectionState::Open) > before; });
  }

  std::size_t ready_count(ConnectionState s) const {
    std::lock_guard lock(drained->mutex);
    std::size_t n = 0;
    for (auto r : drained->ready) n += r == s;
    return n;
  }
  std::vector<ConnectionState> ready() const {
    std::lock_guard lock(drained->mutex);
    return drained->ready;
  }
  std::vector<PushEvent> pushes() const {
    std::lock_guard lock(drained->mutex);
    return drained->pushes;
  }

  ~WireUnderTest() {
    connection::store_connection_state(*wire->connection, ConnectionState::Closed);
    runtime::run([](WirePtr w) -> runtime::Task<bool> {
      co_await connection::close_connection_transport(w->connection);
      co_return true;
    }(wire));
    held_ready.reset();
    ready_drain.abort();  // the ready receiver goes: the receive task ends
    push_drain.abort();
  }
};

inline std::size_t count_prefix(const log::LogCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message.starts_with(prefix);
  return n;
}

}  // namespace engine::ws::binary::testing
