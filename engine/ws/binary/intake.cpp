// One binary message of the wire: read, inflate, then a response completes its request, a request
// sent by the gateway is logged, a push goes to its branch or becomes an "unknown" event.
#include <fmt/format.h>

#include "engine/helper/tls/stage_probe.h"
#include "engine/log/log.h"
#include "engine/util/base64.h"
#include "engine/ws/binary/packets/gzip.h"
#include "engine/ws/binary/wire.h"
#include "engine/ws/transport/frame_buffers.h"

namespace engine::ws::binary {
namespace {

// The lines go out under the wire's target, so the level set for that target also decides the
// `log::enabled` checks below.
constexpr std::string_view log_target = "engine::ws::binary::wire";

// Replaces `body` only on success; a body that is corrupt or inflates past the limit comes back as
// an error.
std::expected<void, packets::IntakeError> inflate_body(packets::Bytes& body) {
  auto inflated = packets::inflate_gzip(body, packets::gzip_inflate_limit());
  if (!inflated) return std::unexpected(packets::IntakeError{std::move(inflated.error())});
  body = std::move(*inflated);
  return {};
}

// `take` removes the entry, so each request is completed at most once. A late or repeated response
// finds no entry and ends as a warning.
void complete_response(Wire& wire, ResponsePacket response) {
  auto entry = wire.inflight.take(response.id);
  if (!entry) {
    LOG_WARN(log_target, "ws receive timeout response command={} request_id={} response_code={}", response.command,
             response.id, response.status);
    return;
  }
  if (log::enabled(log::Level::debug, log_target)) {
    // Answers to these two commands carry the session id, so their bodies are logged as empty
    // text.
    const bool secret = response.command == Command::Authenticate || response.command == Command::Reconnect;
    LOG_DEBUG(log_target, "ws receive response: {} command={} request_id={} response_code={}",
              secret ? std::string() : util::base64_encode(response.body), response.command, response.id,
              response.status);
  }
  // Completed outside the map's lock; a waiter that has gone drops the packet silently.
  MC_STAGE(quote_completed);
  (void)entry->completion.send(std::move(response));
}

}  // namespace

// Returns true only when the message was a response and has been handed on. A read failure and a
// message that is no response both give false, with no error reported from here.
bool step_wire_answer(Wire& wire, std::string& message) {
  auto read = packets::read_response_taking_body(message);
  if (!read || !*read) return false;
  complete_response(wire, std::move(**read));
  return true;
}

void flush_push_sink(Wire& wire) {
  // Loaded once into a local, so the null check and the flush concern the same sink even if
  // another thread swaps it in between.
  if (auto sink = wire.push_sink.load()) sink->flush();
}

// Does the work that needs no suspension. When a push cannot finish at once, the returned step can
// carry `waiting`, which `handle_wire_packet` then awaits.
WirePacketStep step_wire_packet(Wire& wire, std::string_view message, MarketClearSeen& market_clear) {
  auto read = packets::read_packet(message, transport::take_frame_buffer());
  if (!read) return WirePacketStep{std::unexpected(packets::packet_error_to_engine_error(std::move(read.error()))), nullptr};

  // Each branch inflates before using the body, so logs, waiters and push handlers see plain
  // bytes.
  auto with_body = [&](packets::Bytes& body) -> std::expected<void, packets::IntakeError> {
    if (!read->header.gzip) return {};
    return inflate_body(body);
  };
  auto failed = [](std::expected<void, packets::IntakeError> r) { return WirePacketStep{std::move(r), nullptr}; };

  if (auto* request = std::get_if<packets::RequestPacketOwned>(&read->packet)) {
    if (auto r = with_body(request->body); !r) return failed(std::move(r));
    LOG_DEBUG(log_target, "wire receive request packet: {}", packets::debug_text(*request));
    return WirePacketStep{};
  }
  if (auto* response = std::get_if<ResponsePacket>(&read->packet)) {
    if (auto r = with_body(response->body); !r) return failed(std::move(r));
    complete_response(wire, std::move(*response));
    return WirePacketStep{};
  }
  auto& push = std::get<packets::PushPacket>(read->packet);
  if (auto r = with_body(push.body); !r) return failed(std::move(r));
  LOG_TRACE(log_target, "wire receive push packet: {}", packets::debug_text(push));
  // A range test, so every command value between the two ends goes to `step_known_push`; it relies
  // on the enum's numeric order.
  if (push.command >= Command::PushSubMarketClear && push.command <= Command::PushOrderBookBrief) {
    return step_known_push(wire, std::move(push), market_clear);
  }
  if (log::enabled(log::Level::debug, log_target)) {
    LOG_DEBUG(log_target, "wire receive unknown push packet: {} command={}", util::base64_encode(push.body),
              push.command);
  }
  // Moves the body out, so it must come after the debug line that encodes it.
  PushEvent event{"unknown", std::move(push.body), util::json::Value(), std::nullopt, Command::other(push.command)};
  return step_push_event(wire, std::move(event));
}

// The coroutine holds only a view of `message` and a reference to `market_clear`; the caller must
// keep both alive until the task ends.
runtime::Task<std::expected<void, packets::IntakeError>> handle_wire_packet(WirePtr wire, std::string_view message,
                                                                           MarketClearSeen& market_clear) {
  auto step = step_wire_packet(*wire, message, market_clear);
  std::expected<void, packets::IntakeError> result = std::move(step.result);
  if (step.waiting) {
    auto finished = co_await finish_wire_packet(*wire, std::move(step.waiting));
    result = std::move(finished);
  }
  // Runs after any wait and also when the packet failed, so pushes already in the sink are not
  // held back by an error.
  flush_push_sink(*wire);
  co_return result;
}

}  // namespace engine::ws::binary
