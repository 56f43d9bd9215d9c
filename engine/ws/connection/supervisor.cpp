// The connection supervisor: watches the current transport, and when it ends (or somebody marks
// `supervisor_running`) publishes Reconnecting and opens a new one, backing off after failures.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/log/log.h"
#include "engine/runtime/timer.h"
#include "engine/ws/connection/backoff.h"
#include "engine/ws/connection/connection.h"

namespace engine::ws::connection {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr std::string_view log_target = "engine::ws::connection";
constexpr auto backoff_reset_after = std::chrono::seconds(15);
constexpr auto settle_after_open = std::chrono::seconds(1);
constexpr auto wait_without_backoff = std::chrono::seconds(15);

// Waits for the transport's end or an interrupt; true when interrupted. An interrupt that is
// already there wins over an ended transport.
Task<bool> watch_transport(Connection& c, std::shared_ptr<const TransportHandle> handle) {
  using namespace asio::experimental::awaitable_operators;
  auto running = c.supervisor_running.subscribe();
  auto interrupted = running.changed();
  auto ended = handle->closed();
  auto first = co_await (std::move(interrupted) || std::move(ended));
  co_return first.index() == 0;
}

// After the watch of a cycle: when an `open_websocket` ran or runs during the cycle, it replaces
// the transport itself. Waits for it to end; true when the cycle should start again on what it
// left (false for a closed connection, which the next step ends).
Task<bool> left_to_open(Connection& c, runtime::WatchReceiver<unsigned>& opens) {
  const bool open_ran = opens.has_changed() || opens.borrow() != 0;
  while (open_ran && opens.borrow_and_mark() != 0) {
    const bool sender_alive = co_await opens.changed();
    if (!sender_alive) break;
  }
  co_return open_ran && ws_state_code(c) != ConnectionState::Closed;
}

Task<void> stop(Connection& c) {
  (void)co_await c.state_tx.send(ConnectionState::Closed);
  c.supervisor_running.send_replace(false);
  LOG_INFO(log_target, "ws connection supervisor is exited");
}

}  // namespace

Task<void> connection_supervisor(ConnectionPtr c) {
  const bool claimed = c->supervisor_running.send_modify([](bool& running) {
    if (running) return false;
    running = true;
    return true;
  });
  if (!claimed) {
    LOG_DEBUG(log_target, "ws connection supervisor is already running");
    co_return;
  }
  LOG_INFO(log_target, "ws connection supervisor is running");

  auto executor = co_await asio::this_coro::executor;
  auto backoff = std::make_unique<ReconnectBackoff>(BackoffConfig::supervisor());
  auto last_open = runtime::EngineClock::now();

  for (;;) {
    auto opens = c->opens_running.subscribe();
    if (auto handle = c->transport.load()) {
      if (co_await watch_transport(*c, std::move(handle)))
        LOG_INFO(log_target, "supervisor is interrupted");
      else
        LOG_INFO(log_target, "connection is closed");
    }
    if (co_await left_to_open(*c, opens)) continue;

    if (!co_await update_connection_state(c, ConnectionState::Reconnecting)) {
      LOG_INFO(log_target, "exit websocket");
      break;
    }
    LOG_INFO(log_target, "reconnect websocket");

    // An `open_websocket` that starts from here on (the cycle's receiver has seen none so far)
    // supersedes this attempt: the open makes the one attempt, with its new URL source, and this
    // one gives up at its next step, so that the two never both connect and the later of them
    // never replaces the other's socket.
    std::function<bool()> superseded = [&opens] { return opens.has_changed() || opens.borrow() != 0; };
    auto outcome = co_await open_transport_unless(c, std::move(superseded));
    if (!outcome) {
      LOG_INFO(log_target, "reconnect left to the new open");
      continue;
    }
    auto opened = std::move(*outcome);
    if (opened) {
      const auto now = runtime::EngineClock::now();
      const auto elapsed = now - last_open;
      last_open = now;
      // Each wait is armed before its log line, so whoever reads the line knows when it ends.
      runtime::Timer settle(executor, settle_after_open);
      LOG_INFO(log_target, "connection takes {} after last open", duration_text(elapsed));
      if (duration_longer(Duration::from_runtime(elapsed), Duration::from_runtime(backoff_reset_after)))
        backoff = std::make_unique<ReconnectBackoff>(BackoffConfig::supervisor());
      co_await settle.async_wait(asio::use_awaitable);
      continue;
    }

    const auto& error = opened.error();
    if (error.is_http() && error.as_http().status == 401) {
      LOG_ERROR(log_target, "user auth error, and no more reconnecting websocket");
      store_connection_state(*c, ConnectionState::Closed);
      break;
    }
    if (error.is_web_socket() && error.as_web_socket().code == api::http::error_code_number(api::http::ErrorCode::WsClosed)) {
      LOG_INFO(log_target, "websocket is closed: {}", error.as_web_socket().msg);
      store_connection_state(*c, ConnectionState::Closed);
      break;
    }
    LOG_ERROR(log_target, "fail to open websocket {}", api::http::api_error_display(error));
    auto delay = backoff_next_delay(*backoff);
    const auto wait = delay ? delay->to_runtime() : runtime::Duration(wait_without_backoff);
    runtime::Timer pause(executor, wait);
    LOG_DEBUG(log_target, "sleep {} to reconnect", duration_text(wait));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_await stop(*c);
}

}  // namespace engine::ws::connection
