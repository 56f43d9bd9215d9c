/*
 * Turns a WebSocket URL into a connected TCP socket. The URL is split into scheme, host and port,
 * the host goes through `resolve_host`, the port is written into the resulting addresses, and
 * these are tried in turn until one accepts. Failures come back as values, Url for an unusable URL
 * and Io for resolution or connecting; a cancelled connect instead leaves as a thrown
 * `system_error`.
 */
#include "engine/api/dns/peer.h"

#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/dns/address.h"
#include "engine/api/dns/resolve.h"
#include "engine/log/log.h"
#include "engine/util/text/ascii.h"

namespace engine::api::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Connection lines go to this target, not to the `log_target` of the resolution, so a log filter
// needs both to follow one connection.
constexpr std::string_view peer_log_target = "engine::ws::transport::native";

WsPeerError url_error(std::string text) { return WsPeerError{WsPeerError::Kind::Url, {}, std::move(text)}; }
WsPeerError io_error(std::string kind, std::string text) {
  return WsPeerError{WsPeerError::Kind::Io, std::move(kind), std::move(text)};
}

// An IPv4 address occupies the first 4 of the stored bytes, an IPv6 address all 16. The scope id
// has to be carried over, since a link-local IPv6 address is ambiguous without its interface.
tcp::endpoint endpoint_of(const SocketAddress& a) {
  if (a.is_v4()) {
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), a.bytes.data(), 4);
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), a.bytes.data(), 16);
  return {asio::ip::address_v6(b, a.scope_id), a.port};
}

}  // namespace

std::string WsPeerError::display() const {
  return (kind == Kind::Url ? "URL error: " : "IO error: ") + message;
}

std::optional<WsPeerUrl> parse_ws_peer_url(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  WsPeerUrl out;
  out.scheme = util::text::ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The authority is cut off first, so that an '@' or ':' in the path or query is not mistaken for
  // a separator.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed literal contains colons of its own, so the port is looked for only after the
  // closing bracket.
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!host.empty()) out.host = util::text::ascii_lower(host);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The end check refuses "80x", where the number stops early; the range check refuses 70000,
    // which fits `unsigned` but not a port.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

// `text` is only a view, so its characters must live until this coroutine starts. The parsed copy
// stays in this frame while the other overload holds a reference to it.
asio::awaitable<WsPeerResult> connect_ws_peer(std::string_view text) {
  auto url = parse_ws_peer_url(text);
  if (!url) co_return std::unexpected(url_error("relative URL without a base"));
  co_return co_await connect_ws_peer(*url);
}

asio::awaitable<WsPeerResult> connect_ws_peer(const WsPeerUrl& url) {
  if (!url.host) co_return std::unexpected(url_error("No host name in the URL"));
  std::uint16_t port = 0;
  if (url.port) port = *url.port;
  else if (url.scheme == "wss") port = 443;
  else if (url.scheme == "ws") port = 80;
  else co_return std::unexpected(url_error("URL scheme not supported"));

  std::string host = *url.host;
  // An IPv6 literal is written in brackets by URLs; the resolution takes it without them.
  std::string lookup = host;
  if (lookup.size() >= 2 && lookup.front() == '[' && lookup.back() == ']') lookup = lookup.substr(1, lookup.size() - 2);

  auto resolved = co_await resolve_host(lookup);
  if (!resolved) co_return std::unexpected(io_error("other", resolved.error()));
  AddressList addresses = std::move(*resolved);
  for (SocketAddress& a : addresses) a.port = port;
  LOG_DEBUG(peer_log_target, "connecting {} to peer {}", host, format_address_list(addresses));
  // Resolution can succeed with an empty list, for instance from a fresh cache entry without
  // addresses. Returning here also guarantees that the loop runs at least once, so `last` is set
  // when it is dereferenced at the end.
  if (addresses.empty()) co_return std::unexpected(io_error("invalid input", "could not resolve to any address"));

  auto executor = co_await asio::this_coro::executor;
  std::optional<WsPeerError> last;
  for (const SocketAddress& a : addresses) {
    // A new socket for each attempt lets the list mix IPv4 and IPv6, and closes a failed one
    // before the next try.
    tcp::socket socket(executor);
    boost::system::error_code ec;
    co_await socket.async_connect(endpoint_of(a), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // An aborted operation means cancellation, not a bad address; moving on to the next address
      // would ignore it.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      last = io_error(ec.category().name(), ec.message());
      continue;
    }
    boost::system::error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      LOG_INFO(peer_log_target, "connected {} to peer Err({})", host, peer_ec.message());
    } else {
      LOG_INFO(peer_log_target, "connected {} to peer Ok({})", host,
               peer.address().is_v6() ? fmt::format("[{}]:{}", peer.address().to_string(), peer.port())
                                      : fmt::format("{}:{}", peer.address().to_string(), peer.port()));
    }
    // Nagle off keeps small heartbeat and request frames from waiting; a socket that refuses the
    // option still works, so a failure here is no reason to give the connection up.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    co_return WsPeerResult(std::move(socket));
  }
  co_return std::unexpected(std::move(*last));
}

}  // namespace engine::api::dns
