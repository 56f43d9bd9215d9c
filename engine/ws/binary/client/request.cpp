#include "engine/ws/binary/client/request.h"

#include <fmt/format.h>

#include "engine/ws/binary/packets/packet.h"

namespace engine::ws::binary::client {

api::http::AsyncResult<ResponsePacket> binary_client_request(BinaryClient client, Command command,
                                                             std::optional<std::chrono::nanoseconds> timeout,
                                                             Bytes body, std::optional<Metadata> extra,
                                                             runtime::AsyncMutex::Guard held_until_queued) {
  Bytes metadata = client.base_metadata;
  if (extra) {
    auto encoded = packets::encode_metadata(*extra);
    if (!encoded) co_return std::unexpected(std::move(encoded.error()));
    metadata += *encoded;
  }
  WirePtr wire = client.wire;
  const std::uint32_t number = command.number();
  auto answer = co_await wire_request(std::move(wire), number, timeout, std::move(body), std::move(metadata),
                                      WireGate::Ready, std::move(held_until_queued));
  co_return answer;
}

runtime::Task<void> binary_client_channel_send(BinaryClient client, PushEvent event) {
  auto tx = client.wire->push_tx;
  auto sent = co_await tx.send(std::move(event));
  (void)sent;  // a gone receiver drops the event; the caller goes on
}

bool is_ws_unavailable_error(const api::http::ApiError& error) noexcept {
  if (!error.is_web_socket()) return false;
  const auto code = error.as_web_socket().code;
  return code == 401 || code == 40005 || code == 40007;
}

}  // namespace engine::ws::binary::client
