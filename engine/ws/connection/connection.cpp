/*
 * Opens, replaces and closes the socket of one connection and passes messages to it, while a
 * supervisor task reopens what is lost. Opening and reconnecting store Reconnecting and later run
 * the supervisor; closing stores Closed before it empties the transport slot. A new transport
 * enters the slot through close_old_websocket, which also shuts the one it replaces. Only a plain
 * store leads out of Closed: update_connection_state refuses, and that refusal tells an attempt
 * that the connection was closed while it ran.
 */
#include "engine/ws/connection/connection.h"

#include <boost/asio/this_coro.hpp>

#include "engine/api/beacon/client.h"
#include "engine/log/log.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timeout.h"

namespace engine::ws::connection {

namespace asio = boost::asio;
using api::http::ApiError;
using runtime::Task;
namespace stats = transport::beacon;

namespace {

constexpr std::string_view log_target = "engine::ws::connection";

std::string_view open_log_target(ConnectionKind kind) {
  return kind == ConnectionKind::Counting ? "engine::ws::transport::beacon::native" : "engine::ws::transport::native";
}

// Copies the pointer, not the callable, so the lock is free again before the source runs. The
// caller's copy keeps the callable and its captures alive while its coroutine is suspended, even
// if another open replaces the source.
std::shared_ptr<const UrlSource> current_source(Connection& c) {
  std::lock_guard lock(c.auth_url_mutex);
  return c.auth_url;
}

// "code" of a failed connect in the statistics: the HTTP status, 408 for a request time-out, else 499.
std::string failure_code(const ApiError& e) {
  if (e.is_http()) return fmt::format("{}", e.as_http().status);
  if (e.is_request()) {
    auto code = e.as_request().code;
    if (code == api::http::ErrorCode::Timeout || code == api::http::ErrorCode::TimeoutNonRetry) return "408";
  }
  return "499";
}

std::string millis_text(runtime::Duration d) {
  if (d.count() < 0) return "0";
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Leaves the flag as it is and returns true only to mark the cell as changed, which wakes its
// receivers without claiming that the supervisor started or stopped.
void mark_interrupt(Connection& c) {
  c.supervisor_running.send_modify([](bool&) { return true; });
}

// Counts one `open_websocket` as under way for its whole life, however it ends.
class OpenUnderWay {
 public:
  explicit OpenUnderWay(Connection& c) : c_(c) {
    c_.opens_running.send_modify([](unsigned& n) {
      ++n;
      return true;
    });
  }
  ~OpenUnderWay() {
    c_.opens_running.send_modify([](unsigned& n) {
      --n;
      return true;
    });
  }
  OpenUnderWay(const OpenUnderWay&) = delete;
  OpenUnderWay& operator=(const OpenUnderWay&) = delete;

 private:
  Connection& c_;
};

}  // namespace

// The placeholder source means auth_url is never null, so an attempt made before the first open
// gets 40007 from calling it instead of dereferencing nothing.
Connection::Connection(ConnectionKind k, runtime::Sender<ConnectionState> s, runtime::Sender<TransportEvent> m,
                       transport::ConnectOptions options)
    : supervisor_running(runtime::Watch<bool>(false).sender),
      opens_running(runtime::Watch<unsigned>(0).sender),
      state_tx(std::move(s)),
      message_tx(std::move(m)),
      auth_url(std::make_shared<const UrlSource>(&unset_auth_url)),
      kind(k),
      connect_options(std::move(options)) {}

ConnectionPtr new_connection(ConnectionKind kind, runtime::Sender<ConnectionState> state_tx,
                             runtime::Sender<TransportEvent> message_tx, transport::ConnectOptions connect_options) {
  return std::make_shared<Connection>(kind, std::move(state_tx), std::move(message_tx), std::move(connect_options));
}

api::http::AsyncResult<api::http::Url> unset_auth_url() { co_return std::unexpected(api::http::ws_closed_error()); }

ConnectionState ws_state_code(const Connection& c) noexcept { return connection_state_from_byte(c.state.load()); }

void store_connection_state(Connection& c, ConnectionState s) noexcept { c.state.store(static_cast<std::uint8_t>(s)); }

api::http::AsyncResult<void> update_connection_state(ConnectionPtr c, ConnectionState s) {
  const auto wanted = static_cast<std::uint8_t>(s);
  std::uint8_t seen = c->state.load();
  for (;;) {
    // Tested again on each round, because a failed exchange reloads `seen`: a Closed stored by
    // another task in between is then noticed and not overwritten. The weak form may also fail for
    // no reason, which the loop absorbs.
    if (seen == static_cast<std::uint8_t>(ConnectionState::Closed)) co_return std::unexpected(api::http::ws_closed_error());
    if (c->state.compare_exchange_weak(seen, wanted)) break;
  }
  LOG_DEBUG(log_target, "update ws connection state: {}", s);
  (void)co_await c->state_tx.send(s);  // a gone receiver drops the state
  co_return api::http::Result<void>();
}

Task<void> close_old_websocket(ConnectionPtr c, std::optional<TransportHandle> replacement) {
  std::shared_ptr<const TransportHandle> fresh;
  if (replacement) fresh = std::make_shared<const TransportHandle>(std::move(*replacement));
  // The replacement is in place before the old transport is closed, so sends during the wait of up
  // to 5 s already reach the new one, or get 40005 when there is none.
  auto old = c->transport.exchange(std::move(fresh));
  if (!old) co_return;
  // Two results are nested here: the outer one is missing when the time limit passed, the inner
  // one tells whether the close itself worked.
  auto closed = co_await runtime::timeout(close_old_time_limit, old->close());
  if (!closed) {
    LOG_ERROR(log_target, "close old websocket timeout");
    // The transport is stuck (a write, or a full event channel): it must not live on beside its
    // successor, holding its socket and feeding `message_tx`.
    old->force_close();
    mark_interrupt(*c);
  } else if (!*closed) {
    // Also reached after an ordinary loss: a transport that has already ended answers the close
    // with "channel closed".
    LOG_ERROR(log_target, "fail to close old websocket: {}", closed->error().text());
    mark_interrupt(*c);
  } else {
    LOG_DEBUG(log_target, "close old websocket successfully");
  }
}

Task<void> close_connection_transport(ConnectionPtr c) {
  LOG_DEBUG(log_target, "close transport");
  co_await close_old_websocket(std::move(c), std::nullopt);
}

api::http::AsyncResult<transport::WsStream> connect_transport(api::http::Url url, transport::ConnectOptions options) {
  return transport::connect_websocket(std::move(url), std::move(options));
}

runtime::Task<std::optional<api::http::Result<void>>> open_transport_unless(ConnectionPtr c,
                                                                           std::function<bool()> superseded) {
  using Outcome = std::optional<api::http::Result<void>>;
  // An empty function means the attempt is never given up. The check is repeated after the waits
  // below, since another open can begin during any of them.
  auto given_up = [&superseded] { return superseded && superseded(); };
  if (given_up()) co_return Outcome();  // the transport the open installs must stay
  co_await close_old_websocket(c, std::nullopt);
  if (given_up()) co_return Outcome();

  auto source = current_source(*c);
  auto url = co_await (*source)();
  if (!url) {
    LOG_ERROR(log_target, "fail to get auth url: {}", api::http::api_error_display(url.error()));
    co_return Outcome(std::unexpected(std::move(url.error())));
  }
  if (given_up()) co_return Outcome();
  // A copy, because the transport takes its sender over while the connection needs its own for
  // later sockets.
  auto message_tx = c->message_tx;

  std::shared_ptr<stats::ConnectionStats> record;
  // The clock starts once the URL is there, so "cost" covers the connect alone and not the
  // fetching of credentials.
  const auto start = runtime::EngineClock::now();
  if (c->kind == ConnectionKind::Counting) {
    record = stats::new_connection_stats(url->host(), api::beacon::global_beacon_client(), stats::wall_ms_now());
    stats::report_ws_stat(*record, stats::StatsObject::OpenStart, {});
  }
  LOG_DEBUG(open_log_target(c->kind), "opening ws transport for {}", transport::ws_url_log_text(*url));

  auto stream = co_await connect_transport(std::move(*url), c->connect_options);
  if (!stream) {
    if (record) {
      stats::StatsMap fields{{"cost", millis_text(runtime::EngineClock::now() - start)},
                             {"code", failure_code(stream.error())},
                             {"sendPkgNum", "0"},
                             {"receivePkgNum", "0"},
                             {"receivePushPkgNum", "0"},
                             {"pingPkgNum", "0"},
                             {"pongPkgNum", "0"}};
      stats::report_ws_stat(*record, stats::StatsObject::PacketCounts, std::move(fields));
    }
    co_return Outcome(std::unexpected(std::move(stream.error())));
  }
  if (record) stats::report_ws_stat(*record, stats::StatsObject::OpenSuccess, {{"cost", millis_text(runtime::EngineClock::now() - start)}});
  if (given_up()) co_return Outcome();  // the socket closes with the stream, never having fed `message_tx`

  auto handle = transport::start_transport(std::move(*stream), std::move(message_tx), record, c->frame_tap);
  if (record) stats::mark_open_start(*record);
  c->statistics.store(record);
  // Kept because the handle itself is moved into the slot; the check after a refused update needs
  // it to recognise its own transport.
  const TransportHandle installed = handle;
  co_await close_old_websocket(c, std::move(handle));
  auto published = co_await update_connection_state(c, ConnectionState::Open);
  if (!published) {
    // Closed while this attempt ran: whoever closed it has already emptied the slot, so what this
    // attempt installed would live on unwatched, holding a socket at the gateway.
    auto current = c->transport.load();
    // Takes out only what this attempt installed. If another open has put its transport in the
    // slot, either the identity test or the exchange fails and that transport stays.
    if (current && current->same_transport(installed) && c->transport.compare_exchange_strong(current, nullptr)) {
      LOG_DEBUG(log_target, "close transport opened after the close");
      auto closed = co_await runtime::timeout(close_old_time_limit, current->close());
      if (!closed || !*closed) current->force_close();
    }
  }
  co_return Outcome(std::move(published));
}

api::http::AsyncResult<void> open_transport(ConnectionPtr c) {
  std::function<bool()> never;
  auto outcome = co_await open_transport_unless(std::move(c), std::move(never));
  // Without a condition the attempt cannot be given up, so the outcome always holds a result.
  co_return std::move(*outcome);
}

api::http::AsyncResult<void> open_websocket(ConnectionPtr c, UrlSource source) {
  std::optional<OpenUnderWay> under_way(std::in_place, *c);
  {
    // After the swap `fresh` holds the old source. It is declared before the lock and so destroyed
    // after it, which keeps the old callable's destructor outside the lock.
    auto fresh = std::make_shared<const UrlSource>(std::move(source));
    std::lock_guard lock(c->auth_url_mutex);
    c->auth_url.swap(fresh);
  }
  LOG_DEBUG(log_target, "call open websocket");
  // A plain store, so that a closed connection can be opened again; with Closed still in place the
  // update to Open would be refused.
  store_connection_state(*c, ConnectionState::Reconnecting);
  auto result = co_await open_transport(c);
  under_way.reset();  // before the supervisor starts: a new one must not wait for this open
  // Started after a failed open too, which leaves the retries to it. If a supervisor is already
  // running, the new one ends at once.
  runtime::spawn(connection_supervisor(c)).detach();
  co_return result;
}

void reconnect_websocket(ConnectionPtr c) {
  LOG_DEBUG(log_target, "call reconnect websocket");
  store_connection_state(*c, ConnectionState::Reconnecting);
  runtime::spawn(reconnect_task(std::move(c))).detach();
}

// Closing the transport wakes a supervisor that is watching it; the one run here takes over only
// when none is running.
Task<void> reconnect_task(ConnectionPtr c) {
  co_await close_connection_transport(c);
  co_await connection_supervisor(std::move(c));
}

Task<void> close_websocket(ConnectionPtr c) {
  LOG_DEBUG(log_target, "call close websocket");
  // Subscribed before anything is stopped, so a supervisor that ends during the close is still
  // seen as a change and not waited for in vain.
  auto running = c->supervisor_running.subscribe();
  // Must come before the transport is closed: the supervisor woken by that close has to find
  // Closed, or it would take it for a loss and reopen.
  store_connection_state(*c, ConnectionState::Closed);
  co_await close_connection_transport(c);
  if (running.has_changed() || !running.borrow()) co_return;
  (void)co_await running.changed();
}

namespace {

// A send that found no transport taking commands: 40005, as for no transport at all.
api::http::Result<void> transport_gone() {
  LOG_ERROR(log_target, "fail to send message to connection: {}", transport::TransportClosedError{}.text());
  return std::unexpected(api::http::ws_not_ready_error());
}

}  // namespace

// An empty return means only that the queue is full and the message is still the caller's; a
// missing or ended transport is an error result.
std::optional<api::http::Result<void>> try_send_to_connection(Connection& c, WsMessage& message) {
  auto handle = c.transport.load();
  if (!handle) return api::http::Result<void>(std::unexpected(api::http::ws_not_ready_error()));
  switch (handle->try_send(message)) {
    case TransportHandle::TrySend::sent: return api::http::Result<void>();
    case TransportHandle::TrySend::full: return std::nullopt;
    case TransportHandle::TrySend::closed: break;
  }
  return transport_gone();
}

api::http::AsyncResult<void> send_to_connection(ConnectionPtr c, WsMessage message) {
  // This copy keeps the handle valid during the wait even if the slot is swapped. The message
  // stays with that transport and is not carried over to its successor.
  auto handle = c->transport.load();
  if (!handle) co_return std::unexpected(api::http::ws_not_ready_error());
  auto sent = co_await handle->send(std::move(message));
  if (!sent) co_return transport_gone();
  co_return api::http::Result<void>();
}

}  // namespace engine::ws::connection
