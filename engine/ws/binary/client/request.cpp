#include "engine/ws/binary/client/request.h"

#include <fmt/format.h>

#include "engine/ws/binary/packets/packet.h"

namespace engine::ws::binary::client {

namespace {

// A request refused before anything is sent; the turn is let go as the request ends.
api::http::AsyncResult<ResponsePacket> refused(api::http::ApiError error, runtime::AsyncMutex::Guard held_until_queued) {
  held_until_queued.unlock();
  co_return std::unexpected(std::move(error));
}

}  // namespace

// The wire's own request, handed back as it is: no coroutine of this layer between the caller and
// the wire.
api::http::AsyncResult<ResponsePacket> binary_client_request(BinaryClient client, Command command,
                                                             std::optional<std::chrono::nanoseconds> timeout,
                                                             Bytes body, std::optional<Metadata> extra,
                                                             runtime::AsyncMutex::Guard held_until_queued) {
  Bytes metadata = std::move(client.base_metadata);
  if (extra) {
    auto encoded = packets::encode_metadata(*extra);
    if (!encoded) return refused(std::move(encoded.error()), std::move(held_until_queued));
    metadata += *encoded;
  }
  return wire_request(std::move(client.wire), command.number(), timeout, std::move(body), std::move(metadata),
                      WireGate::Ready, std::move(held_until_queued));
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
