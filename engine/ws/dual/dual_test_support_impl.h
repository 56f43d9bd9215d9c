// Test support of the dual connection: a pair on loopback servers (the scripted quote gateway for
// the binary socket, a plain WebSocket server for the text socket), whose binary ready states are
// pumped like the JavaScript event task does: each ready Open starts `refresh_after_reconnect`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/app/app_info.h"
#include "engine/log/capture.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"
#include "engine/ws/binary/wire_test_support_impl.h"
#include "engine/ws/dual/dual_ws.h"
#include "engine/ws/dual/refresh.h"
#include "testing/quote_gateway.h"
#include "testing/ws_server.h"

namespace engine::ws::dual::testing {

using binary::testing::connect_at_once;
using binary::testing::Drained;
using binary::testing::eventually;

// The application this process runs as (the binary URL needs it); set once per process.
inline void publish_test_app() {
  app::AppInfo info;
  info.kind = app::AppKind::Pro;
  info.os = app::OsInfo{"linux", "6"};
  (void)app::publish_app_info(std::move(info));
}

inline std::size_t count_lines(const log::LogCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message.starts_with(prefix);
  return n;
}

struct PairUnderTest {
  // Pairs are never destroyed (detached refreshes may still hold them); kept reachable here.
  static std::vector<std::unique_ptr<DualWs>>& kept() {
    static std::vector<std::unique_ptr<DualWs>> pairs;
    return pairs;
  }

  std::shared_ptr<Drained> drained = std::make_shared<Drained>();
  std::shared_ptr<std::atomic<int>> refreshes = std::make_shared<std::atomic<int>>(0);  // finished ones
  DualWs* dual = nullptr;
  runtime::AbortHandle ready_pump;
  runtime::AbortHandle push_drain;
  runtime::AbortHandle text_events;

  // `connect` is the binary wire's authentication run (by default one that succeeds at once).
  explicit PairUnderTest(bool refresh_on_open = true, binary::ConnectRunner connect = connect_at_once) {
    publish_test_app();
    struct Made {
      binary::SpawnedWire wire;
      text::StartedTextClient text;
    };
    auto made = runtime::run([](binary::ConnectRunner connect) -> runtime::Task<std::shared_ptr<Made>> {
      co_return std::make_shared<Made>(Made{binary::spawn_binary_wire({}, std::move(connect)), text::text_client_start()});
    }(std::move(connect)));
    kept().push_back(std::make_unique<DualWs>(made->wire.client, made->text.client));
    dual = kept().back().get();
    ready_pump = runtime::spawn(pump(std::move(made->wire.ready), drained, dual, refresh_on_open ? refreshes : nullptr));
    push_drain = runtime::spawn(binary::testing::drain_pushes(std::move(made->wire.pushes), drained));
    text_events = runtime::spawn(keep_reading(std::move(made->text.events)));
  }

  ~PairUnderTest() {
    runtime::run([](DualWs* d) -> runtime::Task<bool> {
      co_await close_dual_ws(*d);
      co_return true;
    }(dual));
    ready_pump.abort();
    push_drain.abort();
    text_events.abort();
  }

  static runtime::Task<void> pump(runtime::Receiver<connection::ConnectionState> rx, std::shared_ptr<Drained> d,
                                  DualWs* dual, std::shared_ptr<std::atomic<int>> refreshes) {
    while (auto s = co_await rx.receive()) {
      {
        std::lock_guard lock(d->mutex);
        d->ready.push_back(*s);
      }
      if (refreshes && *s == connection::ConnectionState::Open) runtime::spawn(counted_refresh(dual, refreshes)).detach();
    }
  }
  static runtime::Task<void> counted_refresh(DualWs* dual, std::shared_ptr<std::atomic<int>> done) {
    co_await refresh_after_reconnect(*dual);
    done->fetch_add(1);
  }
  static runtime::Task<void> keep_reading(runtime::Receiver<binary::PushEvent> rx) {
    while (auto e = co_await rx.receive()) {
    }
  }

  bool open(const std::string& binary_url, const std::string& text_url) {
    return runtime::run([](DualWs* d, std::string b, std::string t) -> runtime::Task<bool> {
      co_await open_dual_ws(*d, std::move(b), std::move(t));
      co_return true;
    }(dual, binary_url, text_url));
  }
  bool close() {
    return runtime::run([](DualWs* d) -> runtime::Task<bool> {
      co_await close_dual_ws(*d);
      co_return true;
    }(dual));
  }
  std::size_t ready_count(connection::ConnectionState s) const {
    std::lock_guard lock(drained->mutex);
    std::size_t n = 0;
    for (auto r : drained->ready) n += r == s;
    return n;
  }
  std::vector<binary::PushEvent> pushes() const {
    std::lock_guard lock(drained->mutex);
    return drained->pushes;
  }
  connection::ConnectionState binary_state() const { return connection::ws_state_code(*dual->binary()->wire->connection); }
  connection::ConnectionState text_state() const { return connection::ws_state_code(*dual->text()->connection); }
};

}  // namespace engine::ws::dual::testing
