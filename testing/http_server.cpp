/*
 * Serves scripted HTTP/1 replies over plain TCP or TLS, using coroutines on a server loop. Each
 * accepted connection gets an id and its own coroutine, which reads a request, picks the handler,
 * records the request, runs the handler and writes the reply, until one side ends the connection.
 * Replies are written as raw text rather than through Beast's serializer, so a test can script
 * broken lengths, cuts, delays and endless bodies. Test threads add routes and read or await the
 * records through one mutex and one condition variable.
 */
#include "testing/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <set>

#include "testing/server_loop_impl.h"

namespace mc::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::use_tuple;

// The sizes are compared first because `std::equal` reads as many characters from `b` as `a` has.
// The casts matter since `std::tolower` is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return find_header(headers, name).has_value();
}

// Informational replies, 204 and 304 have no body, so `send_reply` gives them neither payload nor
// framing headers.
bool status_has_body(int status) { return status >= 200 && status != 204 && status != 304; }

std::string hex(std::size_t n) {
  char text[24];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Formats one chunk: "hello" becomes "5", a line break, the text and a line break. Empty data
// would give the chunk that ends a body.
std::string chunk(std::string_view data) {
  return hex(data.size()).append("\r\n").append(data).append("\r\n");
}

// A route's handler behind a shared pointer: finding it for a request copies neither the function
// nor the scripted reply it holds.
using SharedHandler = std::shared_ptr<const HttpHandler>;

struct Route {
  std::string method;  // empty: any
  std::string path;
  SharedHandler handler;
};

}  // namespace

// The first match wins; `header_count` is the way to notice repeated headers.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::string HttpRequest::path() const { return target.substr(0, target.find('?')); }

// "/a?x=1" gives "x=1". "/a" and "/a?" both give an empty string.
std::string HttpRequest::query() const {
  auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  return find_header(headers, name);
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const Header& h) { return iequals(h.first, name); });
}

HttpReply HttpReply::text(std::string body, int status) {
  return {.status = status, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = std::move(body)};
}

HttpReply HttpReply::json(std::string body, int status) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

HttpReply HttpReply::redirect(int status, std::string location) {
  return {.status = status, .headers = {{"Location", std::move(location)}}};
}

HttpReply HttpReply::not_found() { return text("not found", 404); }

// Replies are handed out in order and the last one repeats: with two replies, the third request
// gets the second again. An empty list answers 404. The position sits in shared state behind a
// mutex, so copies of the handler advance together.
HttpHandler in_turn(std::vector<HttpReply> replies) {
  struct State {
    std::mutex mutex;
    std::vector<HttpReply> replies;
    std::size_t next = 0;
  };
  auto state = std::make_shared<State>();
  state->replies = std::move(replies);
  return [state](const HttpRequest&) {
    std::lock_guard lock(state->mutex);
    if (state->replies.empty()) return HttpReply::not_found();
    std::size_t i = std::min(state->next, state->replies.size() - 1);
    ++state->next;
    return state->replies[i];
  };
}

// The mutex guards the routes, the fallback, the record, the counters and the closed ids. The
// options and the TLS context are set up in the constructor and need no lock afterwards.
struct HttpServer::Impl {
  Options options;
  std::optional<asio::ssl::context> tls;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  SharedHandler fallback;
  // A deque: a recorded request stays where it is while later ones arrive, so its handler reads it
  // there instead of a copy.
  std::deque<HttpRequest> received;
  std::size_t received_count = 0;  // also counts the requests not kept
  std::size_t connections = 0;
  std::set<std::uint64_t> closed;

  // Last member: stopped first, while everything the sessions use is still alive.
  detail::ServerLoop loop;

  explicit Impl(Options o) : options(std::move(o)) {
    if (options.tls) tls.emplace(detail::make_server_tls(options.identity));
  }

  // The first route registered for a path wins, so adding a second one for the same method and
  // path has no effect. The query is ignored. The shared pointer returned keeps the handler alive
  // after the lock is released, even if the route list grows or the fallback is replaced.
  SharedHandler handler_for(const HttpRequest& request) {
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    std::lock_guard lock(mutex);
    for (const auto& route : routes)
      if (route.path == path && (route.method.empty() || route.method == request.method))
        return route.handler;
    return fallback;
  }

  // Records `request` (taking it, when requests are kept) and gives the request its handler reads:
  // the recorded one (only this thread adds to the record, and an addition moves no entry), else
  // `request` itself.
  const HttpRequest& record(HttpRequest& request) {
    const HttpRequest* kept = &request;
    {
      std::lock_guard lock(mutex);
      ++received_count;
      if (options.keep_requests) kept = &received.emplace_back(std::move(request));
    }
    changed.notify_all();
    return *kept;
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(detail::tcp::socket socket, std::uint64_t id);
  template <class Stream>
  asio::awaitable<void> serve_requests(Stream& stream, std::uint64_t id);
  template <class Stream>
  asio::awaitable<bool> send_reply(Stream& stream, HttpReply reply, bool client_keeps_alive, bool head_request);
};

namespace {

using detail::close_gracefully;

template <class Stream>
void drop(Stream& stream) {
  detail::drop_connection(stream);
}

// Gives 0 on an error, but also for an empty text. Callers that read 0 as "the client is gone"
// must therefore not pass an empty text.
template <class Stream>
asio::awaitable<std::size_t> write_text(Stream& stream, std::string_view text) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), use_tuple);
  co_return ec ? 0 : n;
}

}  // namespace

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await loop.acceptor().async_accept(use_tuple);
    // An aborted accept ends the loop. Other errors concern a single connection attempt, so
    // accepting goes on.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    std::uint64_t id;
    {
      std::lock_guard lock(mutex);
      // Ids start at 1, so the id of a connection is also its place in the order of acceptance.
      id = ++connections;
    }
    changed.notify_all();
    // Each session runs on its own, so a held or slow reply does not keep others from being
    // accepted. The empty handler swallows an exception that leaves a session.
    asio::co_spawn(loop.context(), serve_connection(std::move(socket), id), [](std::exception_ptr) {});
  }
}

asio::awaitable<void> HttpServer::Impl::serve_connection(detail::tcp::socket socket, std::uint64_t id) {
  beast::error_code ignored;
  // Sends small writes at once, so a head before a held body or a trickled piece does not wait for
  // more data.
  socket.set_option(detail::tcp::no_delay(true), ignored);
  if (!tls) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve_requests(stream, id);
    drop(stream);
  } else {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // The 30 seconds cover the handshake only. They are lifted afterwards because a gate or a
    // scripted delay may keep a connection quiet for longer.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (!ec) {  // else the client refused our certificate, or went away
      beast::get_lowest_layer(stream).expires_never();
      co_await serve_requests(stream, id);
    }
    drop(stream);
  }
  // Reached after a failed handshake too, so such a connection is reported as closed like any
  // other.
  std::lock_guard lock(mutex);
  closed.insert(id);
  changed.notify_all();
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::serve_requests(Stream& stream, std::uint64_t id) {
  // Lives across requests, because a read may already bring in bytes of the next one.
  beast::flat_buffer buffer;
  for (std::size_t index = 0;; ++index) {
    // A Beast parser handles a single message, so each round needs a new one. A head or body over
    // its limit counts as a read error and ends the connection without a reply.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(options.body_limit);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec) co_return;  // client closed, or sent something that is not HTTP
    // Clients that announce a body with "Expect: 100-continue" wait for this before sending it.
    auto expect = parser.get()[http::field::expect];
    if (!parser.is_done() && iequals(expect, "100-continue"))
      if (co_await write_text(stream, "HTTP/1.1 100 Continue\r\n\r\n") == 0) co_return;
    if (!parser.is_done()) {
      auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (body_ec) co_return;
    }
    const auto& message = parser.get();

    HttpRequest request;
    request.connection_id = id;
    request.index_on_connection = index;
    request.tls = tls.has_value();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // Beast stores the version as major times ten plus minor: 11 gives "HTTP/1.1".
    request.version = "HTTP/" + std::to_string(message.version() / 10) + "." +
                      std::to_string(message.version() % 10);
    request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = message.body();
    bool keep_alive = message.keep_alive();
    bool head = message.method() == http::verb::head;

    // Must come before `record`, which may move the method and target out of `request`.
    SharedHandler handler = handler_for(request);
    // From here on `request` may be empty; read `recorded` instead. Recording comes before the
    // handler runs, so `wait_for_requests` can return while the reply is still held back.
    const HttpRequest& recorded = record(request);
    HttpReply reply;
    try {
      // A null pointer means neither a route nor a fallback matched; an empty handler is treated
      // the same way.
      reply = handler && *handler ? (*handler)(recorded) : HttpReply::not_found();
    } catch (const std::exception& e) {
      // The message goes into the reply, so a failing handler shows up at the client instead of as
      // a lost connection.
      reply = HttpReply::text(std::string("test handler threw: ") + e.what(), 500);
    }
    if (!co_await send_reply(stream, std::move(reply), keep_alive, head)) co_return;
  }
}

template <class Stream>
asio::awaitable<bool> HttpServer::Impl::send_reply(Stream& stream, HttpReply reply,
                                                   bool client_keeps_alive, bool head_request) {
  // The order of the steps is part of the script: delay, then gate, then drop, raw text or a
  // normal reply. A dropped or raw reply therefore also waits for the first two. The result tells
  // `serve_requests` whether to read another request.
  co_await detail::pause(reply.delay);
  if (reply.hold_head) co_await detail::wait_for_gate(*reply.hold_head);
  if (reply.drop_without_reply) {
    drop(stream);
    co_return false;
  }
  // Sent as it stands: status, headers, body and encoding of the reply are ignored. The connection
  // has to close since nothing is known about the framing.
  if (reply.raw) {
    co_await write_text(stream, *reply.raw);
    co_await close_gracefully(stream);
    co_return false;
  }

  // The reply is this call's own: an unencoded body is taken, not copied.
  std::string body = reply.encoding == Encoding::identity ? std::move(reply.body) : encode_body(reply.encoding, reply.body);
  bool with_body = status_has_body(reply.status) && !head_request;
  // Without a length or chunks only the end of the connection marks the end of the body, and a cut
  // or trickled reply never completes, so none of these can be followed by another request.
  bool close = reply.close || !client_keeps_alive || reply.framing == Framing::until_close ||
               reply.drop_after || reply.trickle;

  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     (reply.reason.empty() ? detail::reason_phrase(reply.status) : reply.reason) + "\r\n";
  for (const auto& [name, value] : reply.headers) head.append(name).append(": ").append(value).append("\r\n");
  // A scripted header replaces the generated one, here and below, so a test can announce something
  // other than what is sent. The body is encoded either way.
  if (reply.encoding != Encoding::identity && !has_header(reply.headers, "Content-Encoding"))
    head += "Content-Encoding: " + std::string(encoding_token(reply.encoding)) + "\r\n";
  // Tests the status rather than `with_body`, so a HEAD reply announces the length of the body it
  // leaves out.
  if (status_has_body(reply.status)) {
    // For a trickled body the length is far more than will be sent, which keeps the client waiting
    // for the rest.
    if (reply.framing == Framing::content_length && !has_header(reply.headers, "Content-Length"))
      head += "Content-Length: " +
              (reply.trickle ? std::string("1000000000000") : std::to_string(body.size())) + "\r\n";
    if (reply.framing == Framing::chunked && !has_header(reply.headers, "Transfer-Encoding"))
      head += "Transfer-Encoding: chunked\r\n";
  }
  if (close && !has_header(reply.headers, "Connection")) head += "Connection: close\r\n";
  head += "\r\n";

  bool chunked = reply.framing == Framing::chunked;
  std::string payload;  // the body as it goes on the wire
  if (with_body) {
    if (!chunked) {
      payload = std::move(body);
    } else {
      // A chunk size of 0 puts the whole body in one chunk. With 10 bytes and a size of 4 the
      // chunks hold 4, 4 and 2 bytes.
      std::size_t step = reply.chunk_size ? reply.chunk_size : std::max<std::size_t>(body.size(), 1);
      for (std::size_t at = 0; at < body.size(); at += step)
        payload += chunk(std::string_view(body).substr(at, step));
      // Without this last chunk the body stays open for the trickled pieces.
      if (!reply.trickle) payload += "0\r\n\r\n";
    }
  }

  if (reply.hold_body) {
    if (co_await write_text(stream, head) == 0) co_return false;
    // The head is already out; clearing it keeps the writes below from sending it twice.
    head.clear();
    co_await detail::wait_for_gate(*reply.hold_body);
  }

  // The cut counts payload bytes on the wire, chunk framing included, but not the head. For
  // "hello" in one chunk, a cut after 4 sends the size line (3 bytes) and "h".
  if (reply.drop_after) {
    // Everything up to the cut, then the connection just ends: no last chunk, no TLS close.
    std::string wire = head + payload.substr(0, std::min(payload.size(), *reply.drop_after));
    if (!wire.empty()) co_await write_text(stream, wire);
    drop(stream);
    co_return false;
  }

  std::string wire = std::move(head);
  wire += payload;
  // Nothing may be left to send, for example after a held body that is empty. Calling `write_text`
  // then would return 0 and look like a failure.
  if (!wire.empty() && co_await write_text(stream, wire) == 0) co_return false;

  if (reply.trickle && with_body) {
    // Runs until a write fails, normally because the client left. An empty piece stops it as well:
    // unchunked it writes 0 bytes, and chunked it would end the body.
    std::string piece = chunked ? chunk(reply.trickle->piece) : reply.trickle->piece;
    for (;;) {
      co_await detail::pause(reply.trickle->every);
      if (co_await write_text(stream, piece) == 0) break;
    }
    drop(stream);
    co_return false;
  }

  if (close) {
    co_await close_gracefully(stream);
    co_return false;
  }
  co_return true;
}

// Gives options only; pass them to the constructor to get a TLS server.
HttpServer::Options HttpServer::https(CertifiedKey identity) {
  Options options;
  options.tls = true;
  options.identity = std::move(identity);
  return options;
}

HttpServer::HttpServer() : HttpServer(Options{}) {}

// The loop starts last, once the state its sessions use exists.
HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->loop.start(impl_->accept_loop());
}

HttpServer::~HttpServer() { stop(); }

// The records stay in place, so requests and counts can still be read afterwards.
void HttpServer::stop() { impl_->loop.stop(); }

std::uint16_t HttpServer::port() const { return impl_->loop.port(); }
bool HttpServer::tls() const { return impl_->options.tls; }

// The host goes into the text only and does not change where the server listens.
std::string HttpServer::origin(std::string_view host) const {
  return std::string(tls() ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port());
}

// The path is appended unchanged, so it must start with "/".
std::string HttpServer::url(std::string_view path_and_query, std::string_view host) const {
  return origin(host) + std::string(path_and_query);
}

// An empty method matches every method.
void HttpServer::on(std::string path, HttpHandler handler) {
  on(std::string(), std::move(path), std::move(handler));
}

void HttpServer::on(std::string path, HttpReply reply) {
  on(std::string(), std::move(path), std::move(reply));
}

void HttpServer::on(std::string method, std::string path, HttpReply reply) {
  // Each request gets a copy, because `send_reply` moves the body out of the reply it is given.
  on(std::move(method), std::move(path), [reply = std::move(reply)](const HttpRequest&) { return reply; });
}

void HttpServer::on(std::string method, std::string path, HttpHandler handler) {
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  // Routes may be added while the server runs; requests already matched are unaffected.
  std::lock_guard lock(impl_->mutex);
  impl_->routes.push_back({std::move(method), std::move(path), std::move(shared)});
}

void HttpServer::set_fallback(HttpHandler handler) {
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(shared);
}

// Returns a copy, so the caller can read it while new requests arrive. It is empty when
// `keep_requests` is off.
std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return std::vector<HttpRequest>(impl_->received.begin(), impl_->received.end());
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received_count;
}

std::size_t HttpServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool HttpServer::is_closed(std::uint64_t connection_id) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed.count(connection_id) > 0;
}

// Returns at once if the connection has already ended. An id that was never given out waits for
// the full time and gives false.
bool HttpServer::wait_for_closed(std::uint64_t connection_id, std::chrono::milliseconds cap) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, cap, [&] { return impl_->closed.count(connection_id) > 0; });
}

// Uses the counter rather than the size of the record, so it also works when requests are not
// kept.
bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds cap) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, cap, [&] { return impl_->received_count >= count; });
}

bool HttpServer::wait_for_connections(std::size_t count, std::chrono::milliseconds cap) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, cap, [&] { return impl_->connections >= count; });
}

}  // namespace mc::testing
