// `Wire`: the protocol layer of the binary quote socket, shared by its client, its receive task,
// its connect task and every request in flight.
//
//   auto [client, pushes, ready] = spawn_binary_wire({});        // on the engine runtime
//   ... open the connection (client.wire->connection) ...
//   auto answer = co_await wire_request(client.wire, Command::QuoteDetail, std::nullopt, body, metadata);
//
// The receive task is the only reader of the connection's messages and state changes: it hands
// every binary message to `handle_wire_packet`, sweeps expired requests every 15 s, runs one
// connect task per open and passes the ready state on. (An answer read while the task is idle is
// completed by the wire's intake instead, as the task would have: see `WireIntake`.) The owner
// must keep draining the ready and push receivers: a full channel holds the whole receive path.
//
// The in-flight map: id -> {completion, deadline}. Every operation that removes entries hands them
// back, so their completions are dropped (and their waiters woken) after the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api/http/error.h"
#include "engine/runtime/async_mutex.h"
#include "engine/runtime/channel.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/watch.h"
#include "engine/ws/binary/command.h"
#include "engine/ws/binary/market_clear.h"
#include "engine/ws/binary/packets/packet.h"
#include "engine/ws/binary/push_sink.h"
#include "engine/ws/connection/connection.h"
#include "engine/ws/connection/shared_slot.h"

namespace engine::ws::binary {

using connection::ConnectionState;
using packets::Bytes;
using packets::ResponsePacket;

enum class WireOptions : std::uint8_t { Quote = 0, Trade = 1 };
std::string_view wire_options_name(WireOptions options) noexcept;

inline constexpr auto default_request_timeout = std::chrono::seconds(60);
inline constexpr auto inflight_sweep_period = std::chrono::seconds(15);
inline constexpr std::size_t ready_channel_capacity = 1;
inline constexpr std::size_t push_channel_capacity = 1024;

struct InflightRequest {
  runtime::OneshotSender<ResponsePacket> completion;
  runtime::Instant deadline;
  std::uint64_t serial = 0;  // tells a request's own entry from a later one under the same id
};

class InflightMap {
 public:
  // Puts the entry under `id`; hands back the entry it replaced.
  std::optional<InflightRequest> insert(std::uint32_t id, InflightRequest entry);
  // Puts the entry under the next id of `counter` that no entry holds, and gives that id. The
  // counter starts again at 1 with every authentication while an earlier request may still wait:
  // a later request must never take over its entry, and with it its answer.
  std::uint32_t insert_unused(std::atomic<std::uint32_t>& counter, InflightRequest entry);
  std::optional<InflightRequest> take(std::uint32_t id);
  // Takes the entry under `id` only when it is still the one with `serial`.
  std::optional<InflightRequest> take_own(std::uint32_t id, std::uint64_t serial);
  // Sets the deadline of the entry under `id` when it is still the one with `serial`.
  void set_deadline(std::uint32_t id, std::uint64_t serial, runtime::Instant deadline);
  // Every entry whose deadline lies before `now` (one at `now` stays).
  std::vector<InflightRequest> expire(runtime::Instant now);
  std::vector<InflightRequest> clear();
  std::size_t size() const;
  std::uint64_t next_serial() noexcept { return serial_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  using Entries = std::unordered_map<std::uint32_t, InflightRequest>;
  // Under the lock: an entry put in a node kept from an earlier one, or a new node.
  std::pair<Entries::iterator, bool> put(std::uint32_t id, InflightRequest& entry);
  // Under the lock: the entry moved out, its node kept for a later one.
  InflightRequest take_out(Entries::iterator it);

  mutable std::mutex mutex_;
  Entries entries_;
  // Nodes of entries gone, reused by later ones: a request then costs the map no allocation.
  std::vector<Entries::node_type> spare_;
  std::atomic<std::uint64_t> serial_{0};
};

// Which transport the wire has authenticated on. The receive task bumps `generation` and forgets
// the transport at every state change; a connect run that succeeds names the transport it
// authenticated on, unless a state change came after its start. Requests wait on it (`WireGate`).
struct WireReadiness {
  std::uint64_t generation = 0;
  std::shared_ptr<const transport::TransportHandle> transport;
  bool ended = false;  // the receive task has ended: the wire is never ready again
};

// Who a request waits for: every caller waits until the wire is ready on its current transport;
// the connect run, which makes it ready, sends as soon as a transport exists.
enum class WireGate : std::uint8_t { Ready, Transport };

struct Wire;

// Where the wire's connection offers a frame read while its transport is idle. An answer is
// completed right there, in the read's completion, when the receive task is parked with nothing
// left in its channel: the task would only have been woken to do the same. Else (a frame still
// queued or being handled, no receive task) it takes the channel like every other frame, so it
// never overtakes one read before it. Pushes always take the channel, with its back-pressure.
class WireIntake final : public transport::FrameTap {
 public:
  bool try_take(transport::TransportEvent& event) override;

  // The receive task's side (wire.cpp): it attaches for its life, takes each message of its
  // channel through `poll_message` (which marks the task busy until `run_ended`) and detaches when
  // the channel has ended or the task goes.
  void attach(Wire& wire, const runtime::Receiver<transport::TransportEvent>& messages);
  void detach();
  std::optional<std::optional<transport::TransportEvent>> poll_message(runtime::Receiver<transport::TransportEvent>& messages,
                                                                       const runtime::detail::WakerPtr& waker);
  void run_ended();

 private:
  std::mutex mutex_;
  Wire* wire_ = nullptr;
  const runtime::Receiver<transport::TransportEvent>* messages_ = nullptr;
  bool busy_ = false;  // the task works on messages it took: later ones queue behind them
};

struct Wire {
  connection::ConnectionPtr connection;
  std::map<std::string, std::string> client_features;
  runtime::Sender<PushEvent> push_tx;
  // Where the receive task hands the pushes 100 to 110 instead of `push_tx`, once a consumer has
  // installed one (see push_sink.h); empty until then and after the consumer has gone.
  connection::SharedSlot<PushSink> push_sink;
  InflightMap inflight;
  std::atomic<std::uint32_t> next_request_id{1};
  WireOptions options = WireOptions::Quote;
  runtime::WatchSender<WireReadiness> readiness;
  // Made with the wire; the connection's frame tap once `spawn_binary_wire` has installed it.
  std::shared_ptr<WireIntake> intake;

  Wire(connection::ConnectionPtr connection, std::map<std::string, std::string> client_features,
       runtime::Sender<PushEvent> push_tx, WireOptions options = WireOptions::Quote);
};
using WirePtr = std::shared_ptr<Wire>;

struct BinaryClient {
  Bytes base_metadata;
  WirePtr wire;
  std::map<std::string, std::string> entries;
};

struct SpawnedWire {
  BinaryClient client;
  runtime::Receiver<PushEvent> pushes;
  runtime::Receiver<ConnectionState> ready;
};

// The session a wire holds between connections.
struct OtpSession {
  std::string member_id;
  std::string session_id;
  std::chrono::system_clock::time_point expires{};
};
struct SharedOtpSession {
  std::mutex mutex;
  OtpSession session;
};

// One run of connect-and-authenticate; true when the wire became usable.
using ConnectRunner = std::function<runtime::Task<bool>(WirePtr, std::shared_ptr<SharedOtpSession>)>;

// Creates the connection (counting kind), the wire and its channels, and starts the receive task.
// Must run on the engine runtime. `connect` replaces the connect task (tests); by default the
// gateway session is resumed or authenticated.
SpawnedWire spawn_binary_wire(std::map<std::string, std::string> client_features, ConnectRunner connect = {},
                              WireOptions options = WireOptions::Quote, transport::ConnectOptions connect_options = {});

runtime::Task<void> wire_receive_task(WirePtr wire, runtime::Receiver<connection::TransportEvent> messages,
                                      runtime::Receiver<ConnectionState> states,
                                      runtime::Sender<ConnectionState> ready, ConnectRunner connect);

// The request id: the counter's value, skipping 0 after a wrap.
std::uint32_t take_request_id(std::atomic<std::uint32_t>& counter) noexcept;
std::uint32_t take_request_id(Wire& wire) noexcept;

// Sends one request and waits for its response (see the top of this file). No time-out means 60 s.
// Without a transport it fails at once with 40005. With one, it first waits, within its time-out,
// until the wire is ready on that transport (`WireGate::Ready`): a request made while the socket
// is (re)opening is sent once the gateway has accepted the session, instead of being ended by the
// open's own state change. It fails with 40005 when the transport goes or the time-out passes first.
//
// `held_until_queued` is let go as soon as the packet is in the transport's queue (or the request
// ends without one), not when the answer comes: a caller whose requests must reach the gateway in
// the order it decided them holds its lock only that long.
api::http::AsyncResult<ResponsePacket> wire_request(WirePtr wire, std::uint32_t command,
                                                    std::optional<std::chrono::nanoseconds> timeout, Bytes body,
                                                    Bytes metadata, WireGate gate = WireGate::Ready,
                                                    runtime::AsyncMutex::Guard held_until_queued = {});

// True once the wire is ready on the connection's current transport; false when there is no
// transport, it ended, the wire's receive task ended, or `limit` passed first.
runtime::Task<bool> wait_until_wire_ready(WirePtr wire, std::chrono::nanoseconds limit);

// The check of a response against its request: out of sync (4/4), success, the gateway's `Error`
// (code, status, msg), or 599 when that body does not decode.
std::expected<void, api::http::WsError> decode_response_body(const ResponsePacket& response,
                                                             std::uint32_t request_command);

// Statistics of the wire's connection; nothing when it has no statistics handle.
void report_wire_request_stat(const Wire& wire, transport::beacon::StatsObject object,
                              transport::beacon::StatsMap fields);
void report_wire_cost_stat(const Wire& wire, transport::beacon::StatsObject object, runtime::Duration elapsed,
                           std::optional<std::string> message);
struct WireRequestStat {
  std::string_view uber_trace_id;  // the request's own text, alive while the stat is recorded
  runtime::Duration cost{};
  std::uint32_t cmd = 0;
  std::uint32_t request_id = 0;
  std::uint8_t code = 0;
};
void record_wire_request_stat(const Wire& wire, const WireRequestStat& stat);

// Handles one binary message of the wire (read, inflate, complete a response, log a request,
// dispatch a push). Called only by the receive task, one message at a time; the message's bytes
// stay the caller's and must outlive the call.
runtime::Task<std::expected<void, packets::IntakeError>> handle_wire_packet(WirePtr wire, std::string_view message,
                                                                           MarketClearSeen& market_clear);

// The same in two steps, so that a message that needs no wait costs no coroutine: `step_wire_packet`
// does everything up to handing a push over; when the push's consumer has no room for it now, it
// leaves the push `waiting`, and the caller finishes it with `finish_wire_packet` (which waits for
// room, hands it over and merges it) before the next message.
struct WaitingPush;  // push.cpp
struct WirePacketStep {
  std::expected<void, packets::IntakeError> result;
  std::shared_ptr<WaitingPush> waiting;  // set: `result` is not final yet
};
WirePacketStep step_wire_packet(Wire& wire, std::string_view message, MarketClearSeen& market_clear);
// The step of a message that is an answer without gzip, whose buffer becomes the answer's body
// instead of a copy: true when done (`message` moved from). False for anything else, a message
// that does not read included: `message` is untouched and `step_wire_packet` takes it.
bool step_wire_answer(Wire& wire, std::string& message);
// Hands on what the wire's sink holds from the steps so far (see `PushSink::flush`).
void flush_push_sink(Wire& wire);
runtime::Task<std::expected<void, packets::IntakeError>> finish_wire_packet(Wire& wire,
                                                                           std::shared_ptr<WaitingPush> waiting);

// Where the pushes 100 to 110 go once they are read (push.cpp; see push.h).
runtime::Task<std::expected<void, packets::IntakeError>> handle_known_push(Wire& wire, packets::PushPacket push,
                                                                          MarketClearSeen& market_clear);
WirePacketStep step_known_push(Wire& wire, packets::PushPacket push, MarketClearSeen& market_clear);
// An event that goes to JavaScript as it is, without a store step (an unknown push).
WirePacketStep step_push_event(Wire& wire, PushEvent event);

}  // namespace engine::ws::binary
