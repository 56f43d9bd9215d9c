// Loopback HTTP and HTTPS server for tests. It listens on 127.0.0.1 at a port the system picks,
// runs its own io_context on its own thread (so it works without the engine's runtime), answers
// each request with what the test scripted for it and records every request it receives.
//
//   mc::testing::HttpServer server(mc::testing::HttpServer::https());
//   server.on("/v1/quote", HttpReply::json(R"({"ok":true})"));
//   ... let the client call server.url("/v1/quote") ...
//   ASSERT_TRUE(server.wait_for_requests(1));
//   EXPECT_EQ(server.requests()[0].header("x-api-key"), "k");
//
// Handlers run on the server thread, one at a time, and must return at once: a reply that has to
// be late says so through its `hold_head` / `hold_body` gates, which the test opens. Destroying
// the server (or stop()) closes every connection; nothing it owns outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/encoding.h"
#include "testing/gate.h"
#include "testing/test_ca.h"

namespace mc::testing {

// How long the wait_for_* helpers wait at most before they give up and return false. Generous on
// purpose: it only bounds a failing test, a passing one returns as soon as the condition holds.
inline constexpr std::chrono::milliseconds default_wait_cap{20000};

using Header = std::pair<std::string, std::string>;

// Case-insensitive lookup in a header list.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

// One request as the server read it.
struct HttpRequest {
  std::uint64_t connection_id = 0;     // 1 for the first TCP connection the server accepted
  std::size_t index_on_connection = 0; // 0 for the first request on its connection
  bool tls = false;
  std::string method{};
  std::string target{};                  // as sent: path and query
  std::string version{};                 // "HTTP/1.1"
  std::vector<Header> headers{};         // in the order received, names in their original case
  std::string body{};                    // after chunked decoding

  std::string path() const;            // target without its query
  std::string query() const;           // text after '?', or ""
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// How the body is delimited on the wire.
enum class Framing {
  content_length,  // "Content-Length" added unless the script's headers carry one
  chunked,         // "Transfer-Encoding: chunked" added unless present; see chunk_size
  until_close,     // no length: the body ends when the server closes the connection
};

// An endless body: after the scripted body, `piece` is sent every `every` until the client goes
// away or the server stops. With content_length framing the declared length is never reached.
struct Trickle {
  std::string piece = ".";
  std::chrono::milliseconds every{20};
};

// A scripted answer. Aggregate: write HttpReply{.status = 503, .body = "busy"} or use a builder.
struct HttpReply {
  int status = 200;
  std::string reason{};                  // empty: the standard phrase of `status`
  std::vector<Header> headers{};         // sent as given, in this order and case
  std::string body{};                    // before content encoding
  Encoding encoding = Encoding::identity;  // compresses `body`; adds "Content-Encoding"
  Framing framing = Framing::content_length;
  std::size_t chunk_size = 0;          // chunked: bytes per chunk (0: the body as one chunk)
  bool close = false;                  // "Connection: close", then close after the reply

  std::optional<Gate> hold_head{};       // wait for the gate before sending anything
  std::optional<Gate> hold_body{};       // send the head, then wait for the gate
  std::chrono::milliseconds delay{0};  // a short real wait before the head

  bool drop_without_reply = false;     // close the connection instead of answering
  std::optional<std::size_t> drop_after{};  // send the head and this many body bytes (as on the
                                          // wire), then close the TCP connection (no TLS close)
  std::optional<Trickle> trickle{};
  std::optional<std::string> raw{};      // written as-is in place of a reply, then closed

  static HttpReply text(std::string body, int status = 200);
  static HttpReply json(std::string body, int status = 200);
  static HttpReply redirect(int status, std::string location);
  static HttpReply not_found();
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// A handler giving `replies` one per call, in order; the last one repeats.
HttpHandler in_turn(std::vector<HttpReply> replies);

class HttpServer {
 public:
  struct Options {
    bool tls = false;
    CertifiedKey identity;               // leaf certificate and key; empty: shared_leaf()
    std::size_t body_limit = 64 << 20;   // larger request bodies close the connection
    // False: requests() stays empty (request_count and wait_for_requests still count), for a
    // benchmark whose server would otherwise hold every one of its many requests.
    bool keep_requests = true;
  };
  static Options https(CertifiedKey identity = {});

  HttpServer();  // plain HTTP
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "http://127.0.0.1:<port>" or "https://…"; `host` may be "localhost" (also in the leaf).
  std::string origin(std::string_view host = "127.0.0.1") const;
  // origin(host) + path_and_query.
  std::string url(std::string_view path_and_query, std::string_view host = "127.0.0.1") const;

  // Routes match the request's path exactly (and its method, when given); the first added wins.
  // Requests no route matches get the fallback, a 404 unless set. Safe to call at any time.
  void on(std::string path, HttpHandler handler);
  void on(std::string path, HttpReply reply);
  void on(std::string method, std::string path, HttpHandler handler);
  void on(std::string method, std::string path, HttpReply reply);
  void set_fallback(HttpHandler handler);

  // What was received so far, in arrival order (a request is recorded once fully read, before
  // its handler runs).
  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;
  // TCP connections accepted so far.
  std::size_t connection_count() const;
  // True once connection `connection_id` has ended (either side closed it).
  bool is_closed(std::uint64_t connection_id) const;

  // Block until at least `count` requests (connections) arrived; false when `cap` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds cap = default_wait_cap) const;
  bool wait_for_connections(std::size_t count,
                            std::chrono::milliseconds cap = default_wait_cap) const;
  bool wait_for_closed(std::uint64_t connection_id,
                       std::chrono::milliseconds cap = default_wait_cap) const;

  // Closes the listener and every connection and joins the server thread. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mc::testing
