// The TCP connection under a WebSocket: the URL's host resolved with the engine's resolution steps
// (without the coalescing and its 3 s bound), the URL's port (else 443 for "wss", 80 for "ws") put
// into every address, the addresses tried one at a time in list order, TCP_NODELAY on the
// connected stream. TLS and the WebSocket handshake follow in the WebSocket layer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace engine::api::dns {

struct WsPeerError {
  enum class Kind : std::uint8_t { Url, Io };
  Kind kind = Kind::Io;
  std::string io_kind;  // for Io: "other", "invalid input", or the system error's category
  std::string message;

  // "URL error: …" or "IO error: …"
  std::string display() const;
};

// What connecting needs of a WebSocket URL.
struct WsPeerUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // as the URL writes it (an IPv6 literal in brackets)
  std::optional<std::uint16_t> port;
};
// Splits an absolute URL; nothing when it is not one.
std::optional<WsPeerUrl> parse_ws_peer_url(std::string_view url);

using WsPeerResult = std::expected<boost::asio::ip::tcp::socket, WsPeerError>;

// Connects on the awaiting coroutine's executor.
boost::asio::awaitable<WsPeerResult> connect_ws_peer(const WsPeerUrl& url);
boost::asio::awaitable<WsPeerResult> connect_ws_peer(std::string_view url);

}  // namespace engine::api::dns
