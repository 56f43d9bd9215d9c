/*
 * Opens a WebSocket in steps under a single deadline: TCP connect, TLS for "wss", then the HTTP
 * upgrade. `connect_websocket` first turns the URL into a `HandshakeTarget`, then runs
 * `connect_steps` as a child coroutine while a timer waits beside it. The two share one `Attempt`,
 * through which the timer closes the socket and cancels the steps, and from which the final result
 * is judged. `Attempt` has no lock, so the caller's executor must run its handlers one at a time.
 */
#include "engine/ws/transport/connect.h"

#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "engine/api/dns/peer.h"
#include "engine/helper/tls/trust.h"
#include "engine/runtime/timer.h"
#include "engine/ws/transport/socket_impl.h"

namespace engine::ws::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using api::http::ApiError;
using api::http::Result;

namespace {

using PlainSocket = BeastSocket<FramedLayer<tcp::socket>>;
using TlsSocket = BeastSocket<FramedLayer<asio::ssl::stream<tcp::socket>>>;

// What the deadline needs to reach: the socket of the attempt, once there is one.
struct Attempt {
  // Empty until the TCP connect has succeeded; before that only `cancel` can stop the steps.
  std::function<void()> close_socket;
  // Set by the deadline alone. Once true, the result is a time-out whatever the steps returned.
  bool expired = false;
  // Stops a deadline handler that runs after the steps have ended, so it cannot close a stream
  // already given to the caller.
  bool done = false;
  asio::cancellation_signal cancel;
};

// Rewrites Beast's request into the engine's header list and order (Beast puts "Upgrade" before
// "Connection", the key before the version, and adds a user agent).
void decorate(websocket::request_type& req) {
  // Host and key are copied first because the request's values are views into fields that the loop
  // below erases. The key has to stay the one Beast made: Beast checks the server's
  // "Sec-WebSocket-Accept" against it.
  const std::string host(req[http::field::host]);
  const std::string key(req[http::field::sec_websocket_key]);
  for (auto it = req.begin(); it != req.end();) it = req.erase(it);
  req.insert(http::field::host, host);
  req.insert(http::field::connection, "Upgrade");
  req.insert(http::field::upgrade, "websocket");
  req.insert(http::field::sec_websocket_version, "13");
  req.insert(http::field::sec_websocket_key, key);
}

// Has to run before the upgrade, since the decorator and the deflate option shape the request that
// is sent.
template <class Socket>
void prepare(Socket& socket) {
  auto& ws = socket.ws();
  ws.set_option(websocket::stream_base::decorator(&decorate));
  websocket::permessage_deflate deflate;
  deflate.client_enable = false;
  deflate.server_enable = false;
  ws.set_option(deflate);
  // With Beast's own time-outs off, a server that never answers the upgrade is ended only by the
  // deadline in `connect_websocket`.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
}

// A declined upgrade is described by its status line. A 101 that Beast rejects for another reason,
// such as a wrong accept key, gets the text of the error code instead.
std::string handshake_failure(const boost::system::error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined || (res.result_int() != 0 && res.result() != http::status::switching_protocols))
    return fmt::format("HTTP error: {} {}", res.result_int(), std::string(http::obsolete_reason(res.result())));
  return ec.message();
}

Result<std::shared_ptr<asio::ssl::context>> tls_context(const ConnectOptions& options) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // The shared store: reading and parsing the CA files again for every connection would take tens
  // of milliseconds of a thread that may be an event loop's.
  X509_STORE* store = helper::tls::shared_trust_store(options.extra_ca_file);
  if (!store) return std::unexpected(api::http::api_error_from_display("TLS error: cannot create the trust store"));
  // OpenSSL adds no reference of its own here and drops one when the context is freed, so the
  // pointer must carry a reference that belongs to this call.
  SSL_CTX_set_cert_store(native, store);  // takes ownership
  // Without this an OpenSSL client completes the handshake even when the certificate fails
  // verification.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Must run before the TLS handshake, which sends the server name and checks the certificate. An
// address is matched against the certificate's IP entries and sent without SNI, which allows DNS
// names only. Both OpenSSL calls for a name return 1 on success.
std::expected<void, std::string> set_peer_name(SSL* ssl, const HandshakeTarget& t) {
  if (t.ip_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) != 1)
      return std::unexpected(std::string("TLS error: invalid IP address for the certificate check"));
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, t.host.c_str()) != 1 || SSL_set1_host(ssl, t.host.c_str()) != 1)
    return std::unexpected(std::string("TLS error: invalid server name"));
  return {};
}

// Parameters are taken by value because the coroutine starts after the caller's expression has
// ended. The first failing step ends the attempt with its own error text.
runtime::Task<Result<WsStream>> connect_steps(HandshakeTarget target, ConnectOptions options,
                                             std::shared_ptr<Attempt> attempt) {
  api::dns::WsPeerUrl peer{target.tls ? "wss" : "ws", std::nullopt, target.port};
  // `host` is kept without brackets, so an IPv6 address gets them back for the peer URL: "::1"
  // becomes "[::1]".
  peer.host = target.ip_literal && target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  auto tcp_result = co_await api::dns::connect_ws_peer(peer);
  if (!tcp_result) co_return std::unexpected(api::http::api_error_from_display(tcp_result.error().display()));

  websocket::response_type response;
  boost::system::error_code ec;
  if (!target.tls) {
    auto socket = std::make_shared<PlainSocket>(std::move(*tcp_result));
    // Set before the first wait on this socket, so that the deadline can reach the upgrade. The
    // weak pointer keeps `Attempt` from holding the socket alive after the steps have dropped it.
    attempt->close_socket = [weak = std::weak_ptr<PlainSocket>(socket)] {
      if (auto s = weak.lock()) s->shutdown();
    };
    prepare(*socket);
    co_await socket->ws().async_handshake(response, target.host_header, target.target,
                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(api::http::api_error_from_display(handshake_failure(ec, response)));
    socket->ws().next_layer().handshake_done();
    co_return WsStream(std::move(socket));
  }

  auto ctx = tls_context(options);
  if (!ctx) co_return std::unexpected(std::move(ctx.error()));
  auto socket = std::make_shared<TlsSocket>(std::move(*tcp_result), **ctx);
  socket->hold(*ctx);
  attempt->close_socket = [weak = std::weak_ptr<TlsSocket>(socket)] {
    if (auto s = weak.lock()) s->shutdown();
  };
  // The first `next_layer()` is the framing layer, the second the TLS stream inside it.
  auto& tls = socket->ws().next_layer().next_layer();
  if (auto named = set_peer_name(tls.native_handle(), target); !named)
    co_return std::unexpected(api::http::api_error_from_display(named.error()));
  // The TLS stream asks the library to free its record buffers whenever they empty, which makes
  // every record written or read allocate them again (four allocations a request on the quote
  // socket). A connection keeps them instead: two buffers of about 17 KB for its life.
  SSL_clear_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(api::http::api_error_from_display(ec.message()));
  prepare(*socket);
  co_await socket->ws().async_handshake(response, target.host_header, target.target,
                                        asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(api::http::api_error_from_display(handshake_failure(ec, response)));
  socket->ws().next_layer().handshake_done();
  co_return WsStream(std::move(socket));
}

}  // namespace

std::expected<HandshakeTarget, std::string> handshake_target(const api::http::Url& url) {
  HandshakeTarget t;
  if (url.scheme() == "ws") t.tls = false;
  else if (url.scheme() == "wss") t.tls = true;
  else return std::unexpected(fmt::format("URL error: URL scheme not supported: {}", url.scheme()));
  if (url.host().empty()) return std::unexpected(std::string("URL error: empty host"));
  const std::uint16_t default_port = t.tls ? 443 : 80;
  // A port of 0 means that the URL names none.
  t.port = url.port() != 0 ? url.port() : default_port;
  t.host = url.host();
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  boost::system::error_code ec;
  // Used only as a test: a DNS name sets `ec`, an address does not. The brackets must be gone by
  // now, or "[::1]" would be taken for a name.
  asio::ip::make_address(t.host, ec);
  t.ip_literal = !ec;
  t.host_header = t.port == default_port ? url.host() : fmt::format("{}:{}", url.host(), t.port);

  std::string_view text = url.text();
  // The fragment is cut before the search for "?", because it may contain one: "/p#x?y" must give
  // "/p", not "/p?y".
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  t.target = url.path().empty() ? "/" : url.path();
  if (auto q = text.find('?'); q != std::string_view::npos) t.target += std::string(text.substr(q));
  return t;
}

std::string ws_url_log_text(const api::http::Url& url) {
  auto t = handshake_target(url);
  // An unsupported URL is still logged, without its port, query or user information.
  if (!t) return url.scheme() + "://" + url.host() + url.path();
  return fmt::format("{}://{}{}", url.scheme(), t->host_header, url.path());
}

api::http::AsyncResult<WsStream> connect_websocket(api::http::Url url, ConnectOptions options) {
  auto target = handshake_target(url);
  if (!target) co_return std::unexpected(api::http::api_error_from_display(target.error()));

  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>();
  runtime::Timer deadline(executor, connect_deadline);
  // Past the deadline the attempt is cancelled and its socket closed: Beast's operations are not
  // relied on to honour cancellation, a closed socket ends them all.
  deadline.async_wait([attempt](boost::system::error_code ec) {
    // `ec` is set when the timer was cancelled because the steps finished in time.
    if (ec || attempt->done) return;
    // Set before the socket is closed, because closing makes the steps fail and that failure must
    // count as a time-out.
    attempt->expired = true;
    if (attempt->close_socket) attempt->close_socket();
    attempt->cancel.emit(asio::cancellation_type::terminal);
  });

  // This starting value remains when a cancelled attempt throws instead of returning.
  Result<WsStream> result = std::unexpected(api::http::timeout_error());
  try {
    auto steps = connect_steps(std::move(*target), std::move(options), attempt);
    // The steps run as a coroutine of their own so that the deadline can cancel them through their
    // own slot, without cancelling the caller.
    result = co_await asio::co_spawn(executor, std::move(steps),
                                     asio::bind_cancellation_slot(attempt->cancel.slot(), asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    // Cancellation by the deadline can surface as an exception and is swallowed; any other
    // exception goes on to the caller.
    if (!attempt->expired) throw;
  }
  attempt->done = true;
  deadline.cancel();
  if (attempt->expired) {
    // The steps may have succeeded just as the deadline struck. That stream is shut down, as the
    // caller gets only the time-out.
    if (result && *result) (*result)->shutdown();
    co_return std::unexpected(api::http::timeout_error());
  }
  co_return result;
}

}  // namespace engine::ws::transport
