// Small Beast clients that the loopback servers' own tests drive them with. Private to testing/.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/server_loop_impl.h"

namespace mc::testing::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using detail::use_tuple;

// Bounds every client operation, so a broken server fails the test instead of hanging it.
inline constexpr std::chrono::seconds io_cap{20};

// Runs `task` on `context` until it completes and returns its result. Other work on the context
// (a WebSocket's idle timer, say) stays pending for the next call.
template <class T>
T run(asio::io_context& context, asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  // Only queues the coroutine; it starts inside context.run() below. The handler writes to this
  // function's locals, so it has to run before the function returns.
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    result = std::move(value);
    // Makes run() return now. Otherwise it would go on until the remaining work, such as an idle
    // timer, had finished too.
    context.stop();
  });
  // Clears the stopped state left by the previous call; without it run() would return at once and
  // `result` would still be empty.
  context.restart();
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// A TLS client context that trusts only `ca_pem` and checks the peer's name against `host`.
inline std::shared_ptr<asio::ssl::context> verifying_tls(const std::string& ca_pem) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->add_certificate_authority(asio::buffer(ca_pem));
  // A chain that does not lead to `ca_pem` now fails the handshake; the system's trust store is
  // not loaded. The name is not checked here: handshake_client adds that for each stream.
  tls->set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// Connects a TCP stream to 127.0.0.1:port.
inline asio::awaitable<beast::error_code> connect_loopback(beast::tcp_stream& stream, std::uint16_t port) {
  // The deadline runs on until it is set again, so one 20 second allowance covers the connect and
  // the TLS or WebSocket handshake that follows it.
  stream.expires_after(io_cap);
  auto [ec] = co_await stream.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), use_tuple);
  co_return ec;
}

// TLS handshake with SNI and host-name verification for `host`.
template <class SslStream>
asio::awaitable<beast::error_code> handshake_client(SslStream& stream, const std::string& host) {
  // Has to come before the handshake, since the name travels in the client's first message. On
  // failure the reason is taken from OpenSSL's error queue.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  // Adds the name check to the chain check: a certificate that already failed the chain check is
  // still rejected.
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
  co_return ec;
}

// `ec` reports transport and parse errors only. A 404 arrives with `ec` clear and the status in
// `response`.
struct HttpResult {
  beast::error_code ec;
  http::response<http::string_body> response;
};

// One HTTP/1.1 connection to a loopback server, plain or TLS; requests go one after another on it.
class HttpConnection {
 public:
  HttpConnection(std::uint16_t port, std::shared_ptr<asio::ssl::context> tls = nullptr,
                 std::string host = "localhost")
      : port_(port), host_(std::move(host)), tls_(std::move(tls)) {}

  beast::error_code connect() {
    // The coroutine uses `this` through the lambda object, a temporary that lives until the end of
    // the full expression. That is long enough because run() finishes the coroutine within it;
    // spawning it and returning would not be.
    return run(context_, [this]() -> asio::awaitable<beast::error_code> {
      if (!tls_) {
        plain_ = std::make_unique<beast::tcp_stream>(context_);
        co_return co_await connect_loopback(*plain_, port_);
      }
      secure_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(context_, *tls_);
      if (auto ec = co_await connect_loopback(beast::get_lowest_layer(*secure_), port_)) co_return ec;
      co_return co_await handshake_client(*secure_, host_);
    }());
  }

  HttpResult send(http::request<http::string_body> request) {
    request.set(http::field::host, host_);
    // Sets Content-Length to match the body, so it must follow any change to the body.
    request.prepare_payload();
    // Needs an earlier connect(): until then both stream pointers are null.
    if (tls_) return run(context_, exchange(*secure_, std::move(request)));
    return run(context_, exchange(*plain_, std::move(request)));
  }

  // Non-empty chunks in the last response (0 when it was not chunked).
  std::size_t chunks_seen = 0;

  HttpResult get(const std::string& target) {
    return send(http::request<http::string_body>(http::verb::get, target, 11));
  }

 private:
  template <class Stream>
  asio::awaitable<HttpResult> exchange(Stream& stream, http::request<http::string_body> request) {
    HttpResult result;
    // One fresh allowance for the write and the read together.
    beast::get_lowest_layer(stream).expires_after(io_cap);
    auto [wec, wn] = co_await http::async_write(stream, request, use_tuple);
    if (wec) {
      result.ec = wec;
      co_return result;
    }
    http::response_parser<http::string_body> parser;
    // 64 << 20 is 67,108,864 bytes (64 MiB), above Beast's default limit for responses.
    parser.body_limit(64 << 20);
    // An answer to HEAD may announce a Content-Length but has no body. Without the skip the parser
    // would wait for bytes that never come.
    if (request.method() == http::verb::head) parser.skip(true);
    chunks_seen = 0;
    auto count_chunk = [this](std::uint64_t size, std::string_view, beast::error_code&) {
      // The chunk that ends a body has size 0 and is left out: sizes 5, 3, 0 count as 2.
      if (size > 0) ++chunks_seen;
    };
    // The parser keeps a reference to the callback, so it has to be a named variable that lives
    // until the read is over.
    parser.on_chunk_header(count_chunk);
    // `buffer_` belongs to the connection because a read may take in bytes beyond this response;
    // the next exchange starts with them.
    auto [rec, rn] = co_await http::async_read(stream, buffer_, parser, use_tuple);
    result.ec = rec;
    result.response = parser.release();
    co_return result;
  }

  std::uint16_t port_;
  std::string host_;
  std::shared_ptr<asio::ssl::context> tls_;
  // Declared before the streams, so it is destroyed after them; they need their context until the
  // end.
  asio::io_context context_;
  beast::flat_buffer buffer_;
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure_;
};

namespace websocket = beast::websocket;

struct WsMessage {
  beast::error_code ec;
  std::string data;
  bool binary = false;
};

// One WebSocket client connection (ws or wss) to a loopback server. Control frames it sees are
// kept in `controls` as "ping:<data>", "pong:<data>" or "close".
class WsConnection {
 public:
  WsConnection(std::uint16_t port, std::shared_ptr<asio::ssl::context> tls = nullptr,
               std::string host = "localhost")
      : port_(port), host_(std::move(host)), tls_(std::move(tls)) {}

  std::vector<std::string> controls;
  http::response<http::string_body> upgrade_response;

 private:
  // Runs `f` on whichever stream is in use. Defined ahead of its callers because its `auto` return
  // type must be deduced before they use it; both branches have to give the same type.
  template <class F>
  auto visit(F f) {
    if (tls_) return run(context_, f(*secure_));
    return run(context_, f(*plain_));
  }

 public:

  beast::error_code connect(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return run(context_, [&]() -> asio::awaitable<beast::error_code> {
      if (!tls_) {
        plain_ = std::make_unique<websocket::stream<beast::tcp_stream>>(context_);
        if (auto ec = co_await connect_loopback(beast::get_lowest_layer(*plain_), port_)) co_return ec;
        co_return co_await upgrade(*plain_, target, headers);
      }
      secure_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(context_, *tls_);
      if (auto ec = co_await connect_loopback(beast::get_lowest_layer(*secure_), port_)) co_return ec;
      // TLS has to be up before the upgrade request is sent through it. next_layer() is the TLS
      // stream beneath the WebSocket one.
      if (auto ec = co_await handshake_client(secure_->next_layer(), host_)) co_return ec;
      co_return co_await upgrade(*secure_, target, headers);
    }());
  }

  beast::error_code write(const std::string& data, bool binary = false, bool fin = true) {
    return visit([&](auto& ws) -> asio::awaitable<beast::error_code> {
      // The type counts only at the start of a message. With `fin` false the message stays open
      // and the next write continues it: write("a", false, false) and then write("b") make one
      // message "ab".
      ws.binary(binary);
      auto [ec, n] = co_await ws.async_write_some(fin, asio::buffer(data), use_tuple);
      co_return ec;
    });
  }

  beast::error_code ping(const std::string& data) {
    return visit([&](auto& ws) -> asio::awaitable<beast::error_code> {
      // ping_data holds at most 125 bytes, the protocol's limit for a control frame.
      auto [ec] = co_await ws.async_ping(websocket::ping_data(data.c_str()), use_tuple);
      co_return ec;
    });
  }

  WsMessage read() {
    return visit([&](auto& ws) -> asio::awaitable<WsMessage> {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      co_return WsMessage{ec, beast::buffers_to_string(buffer.data()), !ws.got_text()};
    });
  }

  beast::error_code close(std::uint16_t code, const std::string& reason) {
    return visit([&](auto& ws) -> asio::awaitable<beast::error_code> {
      auto [ec] = co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), use_tuple);
      co_return ec;
    });
  }

  websocket::close_reason reason() const { return tls_ ? secure_->reason() : plain_->reason(); }

 private:
  template <class Ws>
  asio::awaitable<beast::error_code> upgrade(Ws& ws, const std::string& target,
                                             const std::vector<std::pair<std::string, std::string>>& headers) {
    // The stream keeps the decorator, so `headers` is captured by copy. insert() adds a field
    // beside one of the same name and does not replace it, so a test can send duplicates.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.insert(name, value);
    }));
    // Beast calls this from within a read or close, so a ping that has arrived stays out of
    // `controls` until one of those runs.
    ws.control_callback([this](websocket::frame_type kind, std::string_view payload) {
      if (kind == websocket::frame_type::ping) controls.push_back("ping:" + std::string(payload));
      if (kind == websocket::frame_type::pong) controls.push_back("pong:" + std::string(payload));
      if (kind == websocket::frame_type::close) controls.push_back("close");
    });
    // `upgrade_response` receives the server's answer also when the upgrade is refused, so tests
    // can inspect the status.
    auto [ec] = co_await ws.async_handshake(upgrade_response, host_, target, use_tuple);
    // The WebSocket timeouts set below take over. Left in place, the deadline from
    // connect_loopback would end a healthy connection 20 seconds after it started.
    beast::get_lowest_layer(ws).expires_never();
    // Handshake limit, idle limit, and no keep-alive pings, which would otherwise turn up among
    // the frames the server records.
    websocket::stream_base::timeout limits{io_cap, io_cap, false};
    ws.set_option(limits);
    co_return ec;
  }

  std::uint16_t port_;
  std::string host_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context context_;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain_;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure_;
};

}  // namespace mc::testing::client
