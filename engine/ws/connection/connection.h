// `Connection`: one supervised WebSocket (the binary quote socket or the text socket) for its whole
// life, across any number of underlying sockets.
//
// The protocol layer creates the record with the sending ends of its two channels (state changes,
// capacity 4; received messages, capacity 1024) and keeps their receivers for the connection's
// whole life. `open_websocket` installs the URL source, opens a socket and starts the supervisor,
// which reopens a lost socket with the jittered back-off until the connection is closed, the URL
// source answers HTTP 401, or an open fails with 40007. `close_websocket` closes for good and
// waits for the supervisor's end.
//
// Sharing: the record is reference-counted; `transport` and `statistics` are swapped shared
// pointers (`SharedSlot`: readers copy them under a short lock; a replaced handle stays valid for its
// holders); `state` is one atomic byte; `auth_url` is behind a lock held only to copy or replace
// the callable; `supervisor_running` is a watch cell whose changes and marks wake its receivers;
// `opens_running` counts the `open_websocket` calls under way, each start and end a new version.
//
// An `open_websocket` on a live connection closes the transport that the supervisor watches. The
// supervisor then leaves the reopening to that open: it waits for the open's end and watches what
// the open left, reconnecting itself only when the open failed. Reconnecting beside it would make
// a second connection attempt, spending the new URL's single-use credentials twice.
//
// Two kinds: the plain kind (text socket) and the counting kind (binary quote socket), whose
// transport counts packets and whose open reports connection statistics to telemetry.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/api/http/result.h"
#include "engine/api/http/url.h"
#include "engine/runtime/channel.h"
#include "engine/runtime/watch.h"
#include "engine/ws/connection/shared_slot.h"
#include "engine/ws/connection/state.h"
#include "engine/ws/transport/beacon/stats.h"
#include "engine/ws/transport/connect.h"
#include "engine/ws/transport/transport.h"

namespace engine::ws::connection {

using transport::TransportEvent;
using transport::TransportHandle;
using transport::WsMessage;

enum class ConnectionKind : std::uint8_t { Plain, Counting };

// Each call yields the URL to open (fetching credentials as it needs) or the error.
using UrlSource = std::function<api::http::AsyncResult<api::http::Url>()>;

inline constexpr std::size_t state_channel_capacity = 4;
inline constexpr std::size_t message_channel_capacity = 1024;
inline constexpr auto close_old_time_limit = std::chrono::seconds(5);

struct Connection {
  Connection(ConnectionKind kind, runtime::Sender<ConnectionState> state_tx, runtime::Sender<TransportEvent> message_tx,
             transport::ConnectOptions connect_options);

  runtime::WatchSender<bool> supervisor_running;
  runtime::WatchSender<unsigned> opens_running;
  runtime::Sender<ConnectionState> state_tx;
  runtime::Sender<TransportEvent> message_tx;
  std::mutex auth_url_mutex;
  std::shared_ptr<const UrlSource> auth_url;
  SharedSlot<const TransportHandle> transport;
  SharedSlot<transport::beacon::ConnectionStats> statistics;
  std::atomic<std::uint8_t> state{static_cast<std::uint8_t>(ConnectionState::Opening)};
  // Offered every frame a transport of this connection reads while that transport is idle, before
  // `message_tx` (transport.h). Set by the protocol layer before the first open; never changed.
  std::shared_ptr<transport::FrameTap> frame_tap;

  const ConnectionKind kind;
  const transport::ConnectOptions connect_options;
};

using ConnectionPtr = std::shared_ptr<Connection>;

ConnectionPtr new_connection(ConnectionKind kind, runtime::Sender<ConnectionState> state_tx,
                             runtime::Sender<TransportEvent> message_tx, transport::ConnectOptions connect_options = {});

// The placeholder URL source of a new record: fails with `ws_closed_error()`.
api::http::AsyncResult<api::http::Url> unset_auth_url();

// Compare-and-swap into `state` unless it is Closed (then 40007, nothing logged or sent); on
// success logs "update ws connection state: {}" and sends the state on `state_tx` (waiting for
// room; a gone receiver is ignored).
api::http::AsyncResult<void> update_connection_state(ConnectionPtr connection, ConnectionState state);
// The stored state (anything above 3 reads as Closed).
ConnectionState ws_state_code(const Connection& connection) noexcept;
// The plain store that bypasses the Closed rule (open, reconnect, close and the supervisor's stop).
void store_connection_state(Connection& connection, ConnectionState state) noexcept;

// Swaps `replacement` into the slot and closes what was there within 5 s; never fails. A close
// that fails or times out marks `supervisor_running`; a transport that did not end in time is
// force-closed so it can never feed `message_tx` beside its successor.
runtime::Task<void> close_old_websocket(ConnectionPtr connection, std::optional<TransportHandle> replacement);
runtime::Task<void> close_connection_transport(ConnectionPtr connection);

// One attempt to replace the connection's transport by a newly opened one. When the connection
// was closed meanwhile, the transport this attempt installed is taken out and closed again (40007).
api::http::AsyncResult<void> open_transport(ConnectionPtr connection);
// The same, given up at the first of its steps (before closing the current transport, before the
// URL source, before the connect, before the install) at which `superseded()` holds: then
// nothing (a connected socket is shut unused).
// The supervisor's attempts, which an `open_websocket` arriving meanwhile supersedes.
runtime::Task<std::optional<api::http::Result<void>>> open_transport_unless(ConnectionPtr connection,
                                                                           std::function<bool()> superseded);
api::http::AsyncResult<transport::WsStream> connect_transport(api::http::Url url, transport::ConnectOptions options);

// Must run on the engine runtime: they start tasks.
api::http::AsyncResult<void> open_websocket(ConnectionPtr connection, UrlSource source);
void reconnect_websocket(ConnectionPtr connection);
runtime::Task<void> close_websocket(ConnectionPtr connection);

// Queues one message on the current transport; 40005 when there is none or it has ended.
api::http::AsyncResult<void> send_to_connection(ConnectionPtr connection, WsMessage message);
// The same without a coroutine when the transport writes or queues the message at once. Nothing
// when its queue is full: the message is left in place for `send_to_connection`, which waits.
std::optional<api::http::Result<void>> try_send_to_connection(Connection& connection, WsMessage& message);

// The supervisor body (supervisor.cpp), and the reconnect task: close the transport, then run it.
runtime::Task<void> connection_supervisor(ConnectionPtr connection);
runtime::Task<void> reconnect_task(ConnectionPtr connection);

}  // namespace engine::ws::connection
