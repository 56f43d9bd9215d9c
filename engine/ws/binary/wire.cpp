#include "engine/ws/binary/wire.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/log/log.h"
#include "engine/runtime/interval.h"
#include "engine/runtime/notify.h"
#include "engine/runtime/select.h"
#include "engine/runtime/spawn.h"
#include "engine/util/base64.h"
#include "engine/ws/binary/connect.h"
#include "engine/ws/transport/frame_buffers.h"

namespace engine::ws::binary {
namespace {

constexpr std::string_view log_target = "engine::ws::binary::wire";

std::string_view state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::Opening: return "Opening";
    case ConnectionState::Open: return "Open";
    case ConnectionState::Reconnecting: return "Reconnecting";
    case ConnectionState::Closed: return "Closed";
  }
  return "Closed";
}

// Wakes the receive task when the owner has dropped the ready receiver.
runtime::Task<void> watch_ready_closed(runtime::Sender<ConnectionState> ready, std::shared_ptr<runtime::Notify> gone) {
  co_await ready.closed();
  gone->notify_one();
}

// A new state: nothing is ready until a connect run started after it succeeds; once the receive
// task has `ended`, never again. Gives the new generation.
std::uint64_t forget_readiness(Wire& wire, bool ended = false) {
  std::uint64_t generation = 0;
  wire.readiness.send_modify([&](WireReadiness& r) {
    ++r.generation;
    r.transport.reset();
    if (ended) r.ended = true;
    generation = r.generation;
    return true;
  });
  return generation;
}

runtime::Task<void> run_connect(WirePtr wire, std::shared_ptr<SharedOtpSession> session,
                                runtime::Sender<ConnectionState> ready, ConnectRunner connect,
                                std::uint64_t generation) {
  auto transport = wire->connection->transport.load();
  const bool usable = co_await connect(wire, std::move(session));
  if (!usable) co_return;
  // An aborted run may still get here: a later state change outranks it.
  const bool current = wire->readiness.send_modify([&](WireReadiness& r) {
    if (r.generation != generation) return false;
    r.transport = transport;
    return true;
  });
  if (!current) co_return;
  LOG_DEBUG(log_target, "binary ws is really opened");
  (void)co_await ready.send(ConnectionState::Open);
}

void drop_all(std::vector<InflightRequest> entries) { entries.clear(); }

// Lets every handler queued on this worker run before the task goes on, on its own executor.
runtime::Task<void> yield_turn(const boost::asio::any_io_executor& executor) {
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// The most messages taken from the channel in one run between two selects.
constexpr std::size_t message_run_limit = 64;

void log_failed_packet(const std::string& data, const packets::IntakeError& error) {
  if (log::enabled(log::Level::error, log_target)) {
    // An Authenticate or Reconnect answer may carry a session id: its bytes stay out.
    auto header =
        packets::read_packet_header(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    const bool secret = header && data.size() > 1 &&
                        (static_cast<std::uint8_t>(data[1]) == Command::Authenticate ||
                         static_cast<std::uint8_t>(data[1]) == Command::Reconnect);
    LOG_ERROR(log_target, "receive binary packet: {}", secret ? std::string() : util::base64_encode(data));
  }
  LOG_ERROR(log_target, "fail to parse binary packet: {}", error.text);
}

// The message channel as a source of the receive task's select, taken through the wire's intake.
struct MessageArm {
  using select_value = std::optional<connection::TransportEvent>;
  runtime::Receiver<connection::TransportEvent>& messages;
  WireIntake& intake;
  std::optional<select_value> poll_select(const runtime::detail::WakerPtr& waker) {
    return intake.poll_message(messages, waker);
  }
};

// The receive task's hold on the intake, let go however the task ends.
struct IntakeAttached {
  std::shared_ptr<WireIntake> intake;
  ~IntakeAttached() { intake->detach(); }
};

}  // namespace

bool WireIntake::try_take(transport::TransportEvent& event) {
  if (event.kind != transport::TransportEvent::Kind::Binary) return false;
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(event.data.data()), event.data.size());
  const auto header = packets::read_packet_header(bytes);
  if (!header || header->type != packets::PacketType::Response) return false;
  std::lock_guard lock(mutex_);
  if (!wire_ || busy_ || messages_->size() != 0) return false;
  // Everything read before this frame has been handled: the answer completes its request here,
  // as the task would. The lock keeps the task from starting on a later frame meanwhile.
  if (step_wire_answer(*wire_, event.data)) return true;
  MarketClearSeen unused;  // an answer's step never looks at it
  auto step = step_wire_packet(*wire_, event.data, unused);
  if (!step.result) log_failed_packet(event.data, step.result.error());
  transport::give_back_frame_buffer(std::move(event.data));
  return true;
}

void WireIntake::attach(Wire& wire, const runtime::Receiver<transport::TransportEvent>& messages) {
  std::lock_guard lock(mutex_);
  wire_ = &wire;
  messages_ = &messages;
  busy_ = false;
}

void WireIntake::detach() {
  std::lock_guard lock(mutex_);
  wire_ = nullptr;
  messages_ = nullptr;
}

std::optional<std::optional<transport::TransportEvent>> WireIntake::poll_message(
    runtime::Receiver<transport::TransportEvent>& messages, const runtime::detail::WakerPtr& waker) {
  std::lock_guard lock(mutex_);
  auto polled = messages.poll_select(waker);
  // Taken under the lock: no answer slips past it between its leaving the channel and its step.
  if (polled && *polled) busy_ = true;
  return polled;
}

void WireIntake::run_ended() {
  std::lock_guard lock(mutex_);
  busy_ = false;
}

std::string_view wire_options_name(WireOptions options) noexcept {
  return options == WireOptions::Trade ? "trade" : "quote";
}

Wire::Wire(connection::ConnectionPtr connection, std::map<std::string, std::string> client_features,
           runtime::Sender<PushEvent> push_tx, WireOptions options)
    : connection(std::move(connection)),
      client_features(std::move(client_features)),
      push_tx(std::move(push_tx)),
      options(options),
      readiness(std::move(runtime::Watch<WireReadiness>(WireReadiness{}).sender)),
      intake(std::make_shared<WireIntake>()) {}

SpawnedWire spawn_binary_wire(std::map<std::string, std::string> client_features, ConnectRunner connect,
                              WireOptions options, transport::ConnectOptions connect_options) {
  runtime::Channel<ConnectionState> states(connection::state_channel_capacity);
  runtime::Channel<connection::TransportEvent> messages(connection::message_channel_capacity);
  auto conn = connection::new_connection(connection::ConnectionKind::Counting, std::move(states.sender),
                                         std::move(messages.sender), std::move(connect_options));
  runtime::Channel<ConnectionState> ready(ready_channel_capacity);
  runtime::Channel<PushEvent> pushes(push_channel_capacity);
  auto wire = std::make_shared<Wire>(std::move(conn), std::move(client_features), std::move(pushes.sender), options);
  wire->connection->frame_tap = wire->intake;  // before any transport exists
  if (!connect) connect = [](WirePtr w, std::shared_ptr<SharedOtpSession> s) { return wire_connect_task(w, s); };
  runtime::spawn(wire_receive_task(wire, std::move(messages.receiver), std::move(states.receiver),
                                   std::move(ready.sender), std::move(connect)))
      .detach();
  return SpawnedWire{BinaryClient{{}, std::move(wire), {}}, std::move(pushes.receiver), std::move(ready.receiver)};
}

runtime::Task<void> wire_receive_task(WirePtr wire, runtime::Receiver<connection::TransportEvent> messages,
                                      runtime::Receiver<ConnectionState> states,
                                      runtime::Sender<ConnectionState> ready, ConnectRunner connect) {
  auto ticker = runtime::runtime_interval(inflight_sweep_period);
  MarketClearSeen market_clear;
  auto session = std::make_shared<SharedOtpSession>();
  runtime::AbortHandle connect_task;
  auto ready_gone = std::make_shared<runtime::Notify>();
  runtime::AbortHandle ready_watch = runtime::spawn(watch_ready_closed(ready, ready_gone));
  bool messages_open = true;
  bool states_open = true;
  auto strand = co_await boost::asio::this_coro::executor;
  wire->intake->attach(*wire, messages);
  const IntakeAttached attached{wire->intake};

  // A channel without senders is switched off by waiting on one that never yields instead: a
  // closed receiver would be ready in every pass.
  runtime::Channel<connection::TransportEvent> idle_messages(1);
  runtime::Channel<ConnectionState> idle_states(1);

  for (;;) {
    auto& message_source = messages_open ? messages : idle_messages.receiver;
    auto& state_source = states_open ? states : idle_states.receiver;
    auto event = co_await runtime::select(MessageArm{message_source, *wire->intake}, ticker, state_source,
                                          runtime::Notify::Arm(*ready_gone));

    if (event.index() == 0) {
      auto& m = std::get<0>(event);
      if (!m) {
        messages_open = false;
        wire->intake->detach();  // no transport is left to offer anything
        continue;
      }
      // Messages come first in the select: what the channel holds already is taken here in a run,
      // without a select (and its registration) per message.
      std::optional<connection::TransportEvent> current(std::move(*m));
      bool yield_found = true;
      for (std::size_t run = 1; current; ++run) {
        switch (current->kind) {
          case connection::TransportEvent::Kind::Text:
            LOG_ERROR(log_target, "wire doesn't support text message");
            break;
          case connection::TransportEvent::Kind::Binary: {
            if (step_wire_answer(*wire, current->data)) break;
            auto step = step_wire_packet(*wire, current->data, market_clear);
            std::expected<void, packets::IntakeError> handled = std::move(step.result);
            if (step.waiting) {
              auto finished = co_await finish_wire_packet(*wire, std::move(step.waiting));
              handled = std::move(finished);
            }
            if (!handled) log_failed_packet(current->data, handled.error());
            transport::give_back_frame_buffer(std::move(current->data));
            break;
          }
          case connection::TransportEvent::Kind::Error:
            LOG_ERROR(log_target, "binary websocket closed with {}", current->error.text);
            break;
        }
        current.reset();
        if (run >= message_run_limit) break;
        if (auto more = messages.try_receive()) {
          current.emplace(std::move(*more));
          continue;
        }
        // The transport's next read has often completed already and waits behind this turn: one
        // turn of its own lets it hand its message over, which then costs neither side a parked
        // wait and its wake-up. Once a turn brought nothing, the select parks as usual.
        if (!yield_found) break;
        co_await yield_turn(strand);
        auto more = messages.try_receive();
        yield_found = more.has_value();
        if (more) current.emplace(std::move(*more));
      }
      flush_push_sink(*wire);
      wire->intake->run_ended();
      continue;
    }
    if (event.index() == 1) {
      LOG_TRACE(log_target, "check inflight requests timeout");
      drop_all(wire->inflight.expire(std::get<1>(event)));
      continue;
    }
    if (event.index() == 2) {
      auto& s = std::get<2>(event);
      if (!s) {
        states_open = false;
        continue;
      }
      const ConnectionState state = *s;
      LOG_DEBUG(log_target, "receive binary ws ready state {}", state_name(state));
      const std::uint64_t generation = forget_readiness(*wire);
      drop_all(wire->inflight.clear());
      if (connect_task) {
        connect_task.abort();
        connect_task = runtime::AbortHandle();
      }
      auto stats = wire->connection->statistics.load();
      switch (state) {
        case ConnectionState::Open:
          connect_task = runtime::spawn(run_connect(wire, session, ready, connect, generation));
          break;
        case ConnectionState::Reconnecting:
          if (stats) transport::beacon::flush_packet_counts(*stats);
          (void)co_await ready.send(ConnectionState::Reconnecting);
          break;
        case ConnectionState::Closed:
          if (stats) {
            transport::beacon::flush_packet_counts(*stats);
            transport::beacon::reset_open_mark(*stats);
          }
          {
            std::lock_guard lock(session->mutex);
            reset_otp_session(session->session);
          }
          (void)co_await ready.send(ConnectionState::Closed);
          break;
        case ConnectionState::Opening: (void)co_await ready.send(ConnectionState::Opening); break;
      }
      continue;
    }
    LOG_INFO(log_target, "exit binary message task");
    break;
  }
  (void)forget_readiness(*wire, /*ended=*/true);
  drop_all(wire->inflight.clear());
  connect_task.detach();
}

}  // namespace engine::ws::binary
