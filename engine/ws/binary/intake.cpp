// One binary message of the wire: read, inflate, then a response completes its request, a request
// sent by the gateway is logged, a push goes to its branch or becomes an "unknown" event.
#include <fmt/format.h>

#include "engine/helper/tls/stage_probe.h"
#include "engine/log/log.h"
#include "engine/util/base64.h"
#include "engine/ws/binary/packets/gzip.h"
#include "engine/ws/binary/wire.h"

namespace engine::ws::binary {
namespace {

constexpr std::string_view log_target = "engine::ws::binary::wire";

packets::IntakeError channel_closed() { return packets::IntakeError{"channel closed"}; }

std::expected<void, packets::IntakeError> inflate_body(packets::Bytes& body) {
  auto inflated = packets::inflate_gzip(body, packets::gzip_inflate_limit());
  if (!inflated) return std::unexpected(packets::IntakeError{std::move(inflated.error())});
  body = std::move(*inflated);
  return {};
}

void complete_response(Wire& wire, ResponsePacket response) {
  auto entry = wire.inflight.take(response.id);
  if (!entry) {
    LOG_WARN(log_target, "ws receive timeout response command={} request_id={} response_code={}", response.command,
             response.id, response.status);
    return;
  }
  if (log::enabled(log::Level::debug, log_target)) {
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

runtime::Task<std::expected<void, packets::IntakeError>> handle_wire_packet(WirePtr wire, std::string_view message,
                                                                           MarketClearSeen& market_clear) {
  auto read = packets::read_packet(message);
  if (!read) co_return std::unexpected(packets::packet_error_to_engine_error(std::move(read.error())));

  auto with_body = [&](packets::Bytes& body) -> std::expected<void, packets::IntakeError> {
    if (!read->header.gzip) return {};
    return inflate_body(body);
  };

  if (auto* request = std::get_if<packets::RequestPacketOwned>(&read->packet)) {
    if (auto r = with_body(request->body); !r) co_return r;
    LOG_DEBUG(log_target, "wire receive request packet: {}", packets::debug_text(*request));
    co_return std::expected<void, packets::IntakeError>();
  }
  if (auto* response = std::get_if<ResponsePacket>(&read->packet)) {
    if (auto r = with_body(response->body); !r) co_return r;
    complete_response(*wire, std::move(*response));
    co_return std::expected<void, packets::IntakeError>();
  }
  auto& push = std::get<packets::PushPacket>(read->packet);
  if (auto r = with_body(push.body); !r) co_return r;
  LOG_TRACE(log_target, "wire receive push packet: {}", packets::debug_text(push));
  if (push.command >= Command::PushSubMarketClear && push.command <= Command::PushOrderBookBrief) {
    co_return co_await handle_known_push(*wire, std::move(push), market_clear);
  }
  if (log::enabled(log::Level::debug, log_target)) {
    LOG_DEBUG(log_target, "wire receive unknown push packet: {} command={}", util::base64_encode(push.body),
              push.command);
  }
  PushEvent event{"unknown", std::move(push.body), util::json::Value(), std::nullopt, Command::other(push.command)};
  auto sent = co_await wire->push_tx.send(std::move(event));
  if (!sent) co_return std::unexpected(channel_closed());
  co_return std::expected<void, packets::IntakeError>();
}

}  // namespace engine::ws::binary
