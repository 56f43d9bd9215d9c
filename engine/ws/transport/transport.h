// The transport of one open WebSocket: a task that owns the socket, and the handle through which
// the rest of the engine reaches it.
//
//   auto handle = start_transport(std::move(stream), events_tx, stats /* counting kind, or null */);
//   co_await handle.send(WsMessage::binary(bytes));   // waits for room; gives the message back
//   co_await handle.closed();                          // the transport stopped taking commands
//
// The task reads the socket and hands every text and binary message, and every socket error, up
// on the event channel; it writes the commands in queue order; every 15 s it looks at the time
// since the last received frame: a ping goes out from 15 s of silence on, and above 30 s the socket
// counts as lost. Any reason to stop (lost heartbeat, socket error, failed or stalled write, a
// close from either side) closes the command channel: `closed()` completes, `send` fails, and the
// task ends at the first turn with no frame waiting and no command queued, handing up the
// connection-closed error and shutting the socket. Dropping every handle ends it the same way.
//
// Priority inside the task is fixed: a received frame before a command before the heartbeat. A
// full event channel holds the task back (nothing else is read or written meanwhile); a write that
// does not finish within 30 s fails like any failed write.
//
// A text or binary message sent from a worker while the task is idle (parked, nothing queued, no
// write in progress) does not wait for the task: the send enters the task's strand and starts the
// write itself, and the task only hears of the write when it fails. Every other send queues.
// The same holds the other way: a text or binary frame read while the task is idle goes up from
// the read's completion (when the event channel has room), which also starts the next read; the
// task is not resumed for it. Frames that find the task busy or the channel full go through it.
//
// A frame tap (`start_transport`'s last argument) sees such a frame first, while the task is idle:
// what it takes goes no further; what it leaves goes up as above.
//
// `force_close` is for a transport that does not end when asked: it shuts the socket, ends the
// task where it stands and drops whatever it was handing up, so a stuck transport can never feed
// the event channel beside its successor.
#pragma once

#include <expected>
#include <memory>

#include "engine/runtime/channel.h"
#include "engine/ws/transport/beacon/stats.h"
#include "engine/ws/transport/message.h"

namespace engine::ws::transport {

class WsSocket;  // a connected WebSocket (socket_impl.h); made by connect_websocket
using WsStream = std::shared_ptr<WsSocket>;

inline constexpr std::size_t command_channel_capacity = 1024;
inline constexpr std::size_t event_channel_capacity = 1024;
inline constexpr auto heartbeat_period = std::chrono::seconds(15);
inline constexpr auto heartbeat_lost_after = std::chrono::seconds(30);
inline constexpr auto write_time_limit = std::chrono::seconds(30);

namespace detail {
struct TransportControl;
}

// A consumer of received frames beside the event channel (see the top of this file). Called from
// a read's completion, on any thread, one frame at a time per transport, only while the task is
// idle: every frame the transport read before this one has gone up already.
class FrameTap {
 public:
  virtual ~FrameTap() = default;
  // True when the tap has taken the frame (the event may have been moved from); false leaves it
  // to the event channel, untouched.
  virtual bool try_take(TransportEvent& event) = 0;
};

// The error of a send or close into a transport that no longer takes commands: "channel closed".
struct TransportClosedError {
  std::string text() const { return "channel closed"; }
};

class TransportHandle {
 public:
  // Waits for room, then queues (or writes at once, see above). When the task no longer takes
  // commands, the message comes back.
  runtime::Task<std::expected<void, runtime::SendError<WsMessage>>> send(WsMessage message) const;
  // The same without waiting and without a coroutine: written at once or queued when there is
  // room (`sent`); otherwise the message stays with the caller, who may wait in `send` when the
  // queue is `full`.
  enum class TrySend : std::uint8_t { sent, full, closed };
  TrySend try_send(WsMessage& message) const;
  // Queues a close without a close frame and waits until the command channel is closed. Fails at
  // once when the channel is already closed.
  runtime::Task<std::expected<void, TransportClosedError>> close() const;
  // Completes when the task has closed its command channel or has ended; at once when it has.
  runtime::Task<void> closed() const;
  bool is_closed() const;
  // See the top of this file. Any thread; idempotent.
  void force_close() const;
  // The counting kind's statistics; null for the plain kind.
  const std::shared_ptr<beacon::ConnectionStats>& stats() const noexcept { return stats_; }

  bool same_transport(const TransportHandle& other) const noexcept { return commands_.same_channel(other.commands_); }

 private:
  friend TransportHandle start_transport(WsStream, runtime::Sender<TransportEvent>,
                                         std::shared_ptr<beacon::ConnectionStats>, std::shared_ptr<FrameTap>);
  TransportHandle(runtime::Sender<WsMessage> commands, std::shared_ptr<detail::TransportControl> control,
                  std::shared_ptr<beacon::ConnectionStats> stats)
      : commands_(std::move(commands)), control_(std::move(control)), stats_(std::move(stats)) {}

  mutable runtime::Sender<WsMessage> commands_;
  std::shared_ptr<detail::TransportControl> control_;
  std::shared_ptr<beacon::ConnectionStats> stats_;
};

// Creates the command channel (1024) and starts the transport task on the engine runtime. With
// `stats` the task counts packets (the binary quote socket); without it, it does not. With `tap`
// the frames read while the task is idle are offered there first.
TransportHandle start_transport(WsStream stream, runtime::Sender<TransportEvent> events,
                                std::shared_ptr<beacon::ConnectionStats> stats = nullptr,
                                std::shared_ptr<FrameTap> tap = nullptr);

}  // namespace engine::ws::transport
