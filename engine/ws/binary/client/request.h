// The road every quote request travels: the current `BinaryClient`, one request packet on its
// wire, and, for lists and details only, the HTTP quote API when the socket cannot serve.
//
//   auto answer = co_await binary_client_request(client, Command::QuoteDetail, std::nullopt, body);
//   if (!answer && is_ws_unavailable_error(answer.error())) { ... ask over HTTP ... }
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "engine/api/http/error.h"
#include "engine/api/http/result.h"
#include "engine/runtime/spawn.h"
#include "engine/ws/binary/command.h"
#include "engine/ws/binary/wire.h"

namespace engine::ws::binary::client {

using Metadata = std::map<std::string, std::string>;

// The client's base metadata, then `extra` encoded after it; no time-out means the wire's 60 s.
// Extra metadata that cannot be encoded fails with the packet writer's error and sends nothing.
// `held_until_queued` is let go once the request is queued (see `wire_request`).
api::http::AsyncResult<ResponsePacket> binary_client_request(BinaryClient client, Command command,
                                                             std::optional<std::chrono::nanoseconds> timeout,
                                                             Bytes body, std::optional<Metadata> extra = std::nullopt,
                                                             runtime::AsyncMutex::Guard held_until_queued = {});

// Waits for room in the client's push-event channel; the event is dropped when the receiver is gone.
runtime::Task<void> binary_client_channel_send(BinaryClient client, PushEvent event);

// A "web_socket" error with code 401, 40005 or 40007: the socket cannot serve, so lists and
// details ask over HTTP. A time-out (40004) is not.
bool is_ws_unavailable_error(const api::http::ApiError& error) noexcept;

}  // namespace engine::ws::binary::client
