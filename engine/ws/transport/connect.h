// Opening a WebSocket: the engine's own resolver and TCP connect, TLS for "wss", the client
// handshake, all under one deadline of the engine clock (15 s).
//
// TLS: a fresh context per connect, TLS 1.2 or newer, the peer verified against the engine's trust
// (OpenSSL's default store plus `extra_ca_file`), the host name checked (the address for an IP
// literal), SNI sent for DNS names only. No pinned certificates apply, and no proxy: a WebSocket
// always goes straight to its host.
//
// The handshake request is exactly: "GET <path>[?query] HTTP/1.1", "Host" (the URL's host and its
// port unless it is the scheme's default; never user information), "Connection: Upgrade",
// "Upgrade: websocket", "Sec-WebSocket-Version: 13", "Sec-WebSocket-Key". No user agent, no
// extension, no subprotocol. Incoming messages are capped at 64 MiB; no client time-outs or
// keep-alive pings run inside the WebSocket layer (the transport task keeps the heartbeat).
//
// Failures: past the deadline the socket is closed and the result is `timeout_error()` (40004);
// anything else is `api_error_from_display` (40000, status 8) with the failing layer's text, e.g.
// "HTTP error: 401 Unauthorized" for an upgrade answered with 401.
#pragma once

#include <optional>
#include <string>

#include "engine/api/http/result.h"
#include "engine/api/http/url.h"
#include "engine/runtime/clock.h"
#include "engine/ws/transport/transport.h"

namespace engine::ws::transport {

inline constexpr auto connect_deadline = std::chrono::seconds(15);

struct ConnectOptions {
  std::optional<std::string> extra_ca_file;  // trusted on top of the default store
};

// The request line target and the "Host" value of a WebSocket URL.
struct HandshakeTarget {
  std::string host_header;  // host[:port]
  std::string target;       // path[?query]
  std::string host;         // without IPv6 brackets: SNI and the certificate check
  bool ip_literal = false;
  bool tls = false;
  std::uint16_t port = 0;
};
std::expected<HandshakeTarget, std::string> handshake_target(const api::http::Url& url);

// The URL for log lines: scheme, host, port and path; never the query (it carries one-time
// tokens) nor user information.
std::string ws_url_log_text(const api::http::Url& url);

// Runs on the awaiting coroutine's executor (the caller's strand).
api::http::AsyncResult<WsStream> connect_websocket(api::http::Url url, ConnectOptions options = {});

}  // namespace engine::ws::transport
