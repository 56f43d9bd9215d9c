/*
 * Runs real transport clients against local test servers and proxies and judges them from both
 * ends: the outcome the caller gets, and the requests and connections the server recorded. The
 * fixture supplies an HTTPS server and clients that also trust the test CA; a test registers
 * replies, changes the settings if it needs to, then waits for an outcome before reading the
 * server's records. Connection counts stand in for what can't be seen directly, such as reuse of a
 * kept connection or a silent resend. Tests that need a transfer in mid-flight hold replies behind
 * a gate or move the engine clock by hand, and spawn the request instead of waiting on it.
 */
#include "engine/helper/tls/transport.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/test_support.h"
#include "engine/runtime/timer.h"
#include "testing/connect_proxy.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace engine::helper::tls {
namespace {

using namespace std::chrono_literals;
using runtime::run;
using mc::testing::Gate;
using mc::testing::HttpReply;
using mc::testing::HttpServer;
using Outcome = std::expected<Response, TransportFailure>;

// Leaves the method, body and time limit at their defaults. The tests count on the default method
// being GET and on the client's total time-out applying when no limit is set here.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Stages that wait 60 s on the engine clock, saying when they have begun.
Task<ResolveResult> slow_resolve(std::shared_ptr<std::promise<void>> begun) {
  // Signals before the wait, so the test knows the stage was entered and can then move the clock.
  // A promise takes one value and a second set_value throws, so every request under test needs a
  // new promise.
  begun->set_value();
  co_await runtime::sleep_for(60s);
  co_return std::vector<IpAddressText>{"127.0.0.1"};
}

// The peer-fetch twin of slow_resolve: the same signal and the same 60 s, with no result to hand
// back.
Task<void> slow_fetch(std::shared_ptr<std::promise<void>> begun) {
  begun->set_value();
  co_await runtime::sleep_for(60s);
}

// A coroutine with nothing to await; the co_return alone makes it one. The counter comes in as a
// parameter and so lives in the coroutine's own frame, whatever becomes of the hook that started
// it.
Task<void> note_fetch(std::shared_ptr<std::atomic<int>> fetches) {
  ++*fetches;
  co_return;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : ca_file_(mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string()) {}

  // Each call makes a new client with its own connections. The tweak runs last, so it can override
  // anything set before it, the CA file included; an empty function is skipped, since calling one
  // would throw.
  TransportClientPtr client(const std::function<void(TransportSettings&)>& tweak = {}) {
    TransportBuilder builder = build_api_client(ClientTlsOptions{});
    builder.settings().extra_ca_file = ca_file_;
    if (tweak) tweak(builder.settings());
    return builder.build();
  }

  // Blocks the test thread until the outcome is there, which lets a test read the server's records
  // right after it. Requests sent this way therefore run one at a time.
  Outcome send(const TransportClientPtr& c, Request r) { return run(c->execute(std::move(r))); }

  // The server answers every request with "METHOD:body".
  void echo_method_and_body() {
    // The colon keeps the two parts apart: a PUT with body "x" reads "PUT:x", and a body left over
    // from an earlier transfer would show up behind "GET:".
    server_.set_fallback([](const mc::testing::HttpRequest& r) { return HttpReply::text(r.method + ":" + r.body); });
  }

  // A request of `method` with `body` to the server's "/m".
  Request to_m(Method method, std::optional<std::string> body) {
    Request r = get(server_.url("/m"));
    r.method = method;
    r.body = std::move(body);
    return r;
  }

  // Must stay ahead of ca_file_: members are initialized in the order of declaration, and the
  // constructor writes the certificate into this directory to obtain the path.
  mc::testing::TempDir dir_;
  std::string ca_file_;
  HttpServer server_{HttpServer::https()};
};

TEST_F(TransportTest, SendsHeadersAndReadsTheAnswer) {
  // Registered without a query, while the request below adds "?a=1": the route is matched by path
  // alone, and the recorded target still has the query.
  server_.on("/v1/quote", HttpReply{.status = 201, .headers = {{"X-Trace-Id", "t-1"}}, .body = "hello"});
  Request r = get(server_.url("/v1/quote?a=1"));
  r.headers.insert("x-one", "1");
  r.headers.insert("accept-language", "en");
  auto answer = send(client(), std::move(r));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, "hello");
  // The lookup gives a pointer that is null for a missing header, so it is checked before it is
  // read. The server wrote "X-Trace-Id", so this also shows that case does not matter.
  ASSERT_NE(answer->header("x-trace-id"), nullptr);
  EXPECT_EQ(*answer->header("x-trace-id"), "t-1");
  auto req = server_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/quote?a=1");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.header("x-one"), "1");
  // The request sets neither this header nor accept-encoding; both come from the client.
  EXPECT_EQ(req.header("accept"), "*/*");
  EXPECT_EQ(req.header("accept-encoding"), "gzip, br, deflate");
  EXPECT_EQ(req.header_count("content-type"), 0u);
}

// Runs of extension headers travel in one node of curl's list: each line still arrives as a header
// of its own, in its place, with its value (an empty one included), request after request.
TEST_F(TransportTest, EveryHeaderLineArrivesInItsPlace) {
  echo_method_and_body();
  auto c = client();
  using Lines = std::vector<std::pair<std::string, std::string>>;
  // The accept-language and user-agent lines split the x- headers into runs of different lengths:
  // 3 and 2 in the first request, 2 and 1 in the second, a single run of 4 in the third. The lists
  // also shrink from seven lines to four, so a line left over from a longer request would be
  // noticed.
  const std::vector<Lines> requests = {
      {{"x-a", "1"}, {"x-b", ""}, {"x-c", "3"}, {"accept-language", "en"}, {"x-d", ""}, {"x-e", "5"}, {"user-agent", "u/1"}},
      {{"x-a", ""}, {"x-b", "22"}, {"accept-language", "de"}, {"x-c", "3"}},
      {{"x-a", "1"}, {"x-b", "2"}, {"x-c", "3"}, {"x-d", "4"}},
  };
  for (const Lines& lines : requests) {
    for (Method method : {Method::Get, Method::Post}) {
      // Both methods send the same lines, so the order is checked with and without a body beside
      // them.
      Request r = to_m(method, method == Method::Post ? std::optional<std::string>("b") : std::nullopt);
      for (const auto& [name, value] : lines) r.headers.insert(name, value);
      auto answer = send(c, std::move(r));
      ASSERT_TRUE(answer) << answer.error().text;
      const mc::testing::HttpRequest arrived = server_.requests().back();
      Lines seen;
      for (const auto& [name, value] : arrived.headers) {
        // Drops what the client adds by itself, leaving the test's own lines in order of arrival.
        // The names are compared with exact case, so a client header spelled otherwise would stay
        // in and fail the comparison.
        if (name != "Host" && name != "Accept" && name != "Accept-Encoding" && name != "Content-Length") seen.emplace_back(name, value);
      }
      EXPECT_EQ(seen, lines) << method_text(method);
    }
  }
}

TEST_F(TransportTest, BodiesOfEachMethodGoOut) {
  echo_method_and_body();
  auto c = client();
  // DELETE and POST appear both with and without a body. The echo can't tell a missing body from
  // an empty one ("POST:" either way); the Content-Length checks in the next test do that.
  struct Case {
    Method method;
    std::optional<std::string> body;
    std::string expected;
  } cases[] = {
      {Method::Post, std::string(R"({"a":1})"), R"(POST:{"a":1})"},
      {Method::Put, std::string("x"), "PUT:x"},
      {Method::Delete, std::string("d"), "DELETE:d"},
      {Method::Delete, std::nullopt, "DELETE:"},
      {Method::Post, std::nullopt, "POST:"},
  };
  for (const auto& k : cases) {
    auto answer = send(c, to_m(k.method, k.body));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, k.expected);
  }
}

// A client reuses its easy handles: nothing of one transfer (method, body, headers) reaches the next.
// curl's own body headers never go out: no form content type, no "Expect" however large the body;
// a request without a body has none of them, also on a handle whose last request had one.
TEST_F(TransportTest, OnlyRequestsWithABodyCarryBodyHeaders) {
  echo_method_and_body();
  auto c = client();
  // 1,536,000 bytes, above the 1 MiB from which curl would by itself announce an HTTP/1.1 body
  // with "Expect: 100-continue".
  const std::string large(1500 * 1024, 'L');
  // The order matters: the first GET follows a POST with a body, the first DELETE follows the
  // large PUT, and the last GET follows a DELETE with a body, so body state left on a handle would
  // show in a request that has none.
  struct Case {
    Method method;
    std::optional<std::string> body;
    std::optional<std::string> length;  // "Content-Length" as sent
  } cases[] = {
      {Method::Post, std::string("p"), "1"},   {Method::Get, std::nullopt, std::nullopt},
      {Method::Put, large, std::to_string(large.size())}, {Method::Delete, std::nullopt, std::nullopt},
      {Method::Post, std::nullopt, "0"},       {Method::Delete, std::string("d"), "1"},
      {Method::Get, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    auto answer = send(c, to_m(k.method, k.body));
    ASSERT_TRUE(answer) << answer.error().text;
    const mc::testing::HttpRequest seen = server_.requests().back();
    SCOPED_TRACE(seen.method + (k.body ? " with a body" : ""));
    EXPECT_EQ(seen.header_count("content-type"), 0u);
    EXPECT_EQ(seen.header_count("expect"), 0u);
    // Compares optionals, which keeps a missing header apart from "0": a POST without a body must
    // say "0", a GET or DELETE without one must not send the header at all.
    EXPECT_EQ(seen.header("content-length"), k.length);
    EXPECT_EQ(seen.body.size(), k.body ? k.body->size() : 0u);
  }
}

// The extra header is present, absent, present, absent, absent, present over the six cases, with
// the method changing at every step, so each leftover would have a following request to show up
// in.
TEST_F(TransportTest, NothingOfATransferCarriesOverToTheNext) {
  echo_method_and_body();
  auto c = client();
  struct Case {
    Method method;
    std::optional<std::string> body;
    std::optional<std::string> header;
    std::string expected;
  } cases[] = {
      {Method::Post, std::string("p"), std::string("1"), "POST:p"},
      {Method::Get, std::nullopt, std::nullopt, "GET:"},
      {Method::Put, std::string("u"), std::string("2"), "PUT:u"},
      {Method::Delete, std::nullopt, std::nullopt, "DELETE:"},
      {Method::Post, std::string("q"), std::nullopt, "POST:q"},
      {Method::Get, std::nullopt, std::string("3"), "GET:"},
  };
  for (const auto& k : cases) {
    Request r = to_m(k.method, k.body);
    if (k.header) r.headers.insert("x-only-here", *k.header);
    auto answer = send(c, std::move(r));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, k.expected);
    // Both sides are optional: where the case sets no header, the server must not have received
    // one, not even an empty one.
    EXPECT_EQ(server_.requests().back().header("x-only-here"), k.header) << k.expected;
  }
  // One connection for all six requests shows that they really followed each other on kept state;
  // with a new connection each, the checks above would prove much less.
  EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_F(TransportTest, KeepsConnectionsAliveUnlessNoIdleConnectionIsAllowed) {
  server_.on("/ping", HttpReply::text("pong"));
  auto c = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(c, get(server_.url("/ping"))));
  EXPECT_EQ(server_.connection_count(), 1u);

  // A server of its own, so that its connection count starts at zero and can be compared with 3
  // directly.
  HttpServer other(HttpServer::https());
  other.on("/ping", HttpReply::text("pong"));
  auto closing = client([](TransportSettings& s) { s.idle_per_host = 0; });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(closing, get(other.url("/ping"))));
  EXPECT_EQ(other.connection_count(), 3u);
}

TEST_F(TransportTest, DecodesCompressedBodies) {
  // Long and repetitive, so the encoded form differs plainly from the text: a body handed on
  // undecoded could not equal it.
  const std::string text(5000, 'q');
  for (auto encoding : {mc::testing::Encoding::gzip, mc::testing::Encoding::deflate, mc::testing::Encoding::br}) {
    server_.on("/z" + std::string(mc::testing::encoding_token(encoding)), HttpReply{.body = text, .encoding = encoding});
    auto answer = send(client(), get(server_.url("/z" + std::string(mc::testing::encoding_token(encoding)))));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, text) << mc::testing::encoding_token(encoding);
  }
}

TEST_F(TransportTest, CutsBodiesAtTheDecodedSizeCap) {
  // The cap is 65,536 bytes after decoding. One client serves all the cases, so it must also stay
  // usable after cutting a transfer short.
  auto c = client([](TransportSettings& s) { s.max_body_bytes = 64 * 1024; });
  // Declared too large, decompressed too large (small on the wire), and never ending.
  server_.on("/plain", HttpReply::text(std::string(100 * 1024, 'a')));
  // Decodes to 4,194,304 zero bytes, 64 times the cap. Being chunked, it declares no length, so
  // the excess can be found only while decoding.
  server_.on("/bomb", HttpReply{.body = std::string(4 << 20, '\0'), .encoding = mc::testing::Encoding::gzip,
                                .framing = mc::testing::Framing::chunked});
  // The five bytes of "start" and eight pieces of 8192 make 65,541 bytes, so the eighth piece
  // crosses the cap. The transfer has to be cut there, since its end never comes.
  server_.on("/endless", HttpReply{.body = "start", .framing = mc::testing::Framing::chunked,
                                   .trickle = mc::testing::Trickle{std::string(8192, 'x'), 1ms}});
  for (std::string path : {"/plain", "/bomb", "/endless"}) {
    auto answer = send(c, get(server_.url(path)));
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().kind, FailureKind::BodyTooLarge) << path << ": " << answer.error().text;
  }
  // Exactly 65,536 bytes must pass: the cap is the largest allowed size, not the first refused
  // one.
  server_.on("/fits", HttpReply::text(std::string(64 * 1024, 'b')));
  auto fits = send(c, get(server_.url("/fits")));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 64u * 1024);
}

TEST_F(TransportTest, SlowOrSilentServersEndInATimeout) {
  Gate gate;
  // Three ways of being slow: no response head at all, a head whose body doesn't follow, and a
  // body that keeps arriving every 20 ms. The last would satisfy a limit on silence, so it takes a
  // limit on the whole request to end it.
  server_.on("/silent", HttpReply{.body = "late", .hold_head = gate});
  server_.on("/stalled", HttpReply{.body = "late", .hold_body = gate});
  server_.on("/trickle", HttpReply{.body = "", .framing = mc::testing::Framing::chunked,
                                   .trickle = mc::testing::Trickle{".", 20ms}});
  auto c = client();
  for (std::string path : {"/silent", "/stalled", "/trickle"}) {
    Request r = get(server_.url(path));
    // Overrides the client's total of 15 s for this one request.
    r.timeout = 200ms;
    auto answer = send(c, std::move(r));
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().kind, FailureKind::Timeout) << path << ": " << answer.error().text;
  }
  // The client's total time-out applies to requests without one of their own.
  auto short_total = client([](TransportSettings& s) { s.total_timeout = 200ms; });
  auto answer = send(short_total, get(server_.url("/silent")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, FailureKind::Timeout);
  // Opened only after the last request: had the gate been open earlier, the held replies could
  // have arrived within the limit.
  gate.open();
}

// A finished request leaves curl's timer waiting on its old, far deadline (it is not cancelled when
// the client goes idle); a later request with a shorter limit must still end at its own limit.
// The bound is half the first deadline, far above the 200 ms limit.
TEST_F(TransportTest, AnIdleClientsOldTimerDoesNotHoldUpAShorterLimit) {
  Gate gate;
  server_.on("/ok", HttpReply{.body = "fine"});
  server_.on("/silent", HttpReply{.body = "late", .hold_head = gate});
  // Gives "/ok" a deadline 120 s away, which is the one left behind in the timer. Without the
  // re-arming under test, the 200 ms request would wait for it and break the 60 s bound.
  auto c = client([](TransportSettings& s) { s.total_timeout = 120s; });
  // The second round starts from a client whose last transfer timed out, not from a new one.
  for (int round = 0; round < 2; ++round) {
    auto answer = send(c, get(server_.url("/ok")));
    ASSERT_TRUE(answer) << answer.error().text;
    Request r = get(server_.url("/silent"));
    r.timeout = 200ms;
    // Measured on the real clock, because curl bounds the transfer itself in real time.
    auto started = std::chrono::steady_clock::now();
    auto late = send(c, std::move(r));
    ASSERT_FALSE(late) << round;
    EXPECT_EQ(late.error().kind, FailureKind::Timeout) << round << ": " << late.error().text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << round;
  }
  gate.open();
}

// A listener whose accept queue is full: a further connect is never answered, so it times out
// while still connecting.
class UnansweredListener {
 public:
  UnansweredListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // writes the chosen port back into the same structure, which the fillers connect to.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The order is fixed by the || chain: bind, then listen, then read the port, stopping at the
    // first call that fails.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("unanswered listener: cannot listen");
    port_ = ntohs(sa.sin_port);
    // Fill the queue (backlog 0 still takes one): later handshakes get no answer.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, because a connect that gets no answer would otherwise hold up this
      // constructor. Its result is ignored, as an attempt still in progress is expected here.
      int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(filler);
    }
  }
  ~UnansweredListener() {
    for (int f : fillers_) ::close(f);
    ::close(listener_);
  }
  // The scheme is https, but the TCP connection is not completed, so no TLS handshake begins and
  // no certificate is needed.
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

// curl drops a socket whose connect timed out without our close callback; the descriptor number
// then comes back for the next connection, which must not be closed in the old one's name.
TEST_F(TransportTest, AConnectTimeOutLeavesTheNextConnectionAlone) {
  UnansweredListener unanswered;
  server_.on("/ok", HttpReply{.body = "fine"});
  auto c = client();
  // Each round pairs a connect that times out with a request to a live server on the same client.
  // If the client still tied the old socket to a reused descriptor number, the "/ok" request would
  // suffer for it; three rounds give the number several chances to come back.
  for (int round = 0; round < 3; ++round) {
    Request r = get(unanswered.url("/never"));
    r.timeout = 100ms;
    auto lost = send(c, std::move(r));
    ASSERT_FALSE(lost) << round;
    EXPECT_EQ(lost.error().kind, FailureKind::Timeout) << round << ": " << lost.error().text;
    auto answer = send(c, get(server_.url("/ok")));
    ASSERT_TRUE(answer) << round << ": " << answer.error().text;
    EXPECT_EQ(answer->body, "fine");
  }
}

TEST_F(TransportTest, ClosedConnectionsAndRefusedConnects) {
  // The connection is made and then closed with no answer, which must be reported as
  // ConnectionClosed; the refused connect further down never gets a connection and must be
  // reported as Connect.
  server_.on("/drop", HttpReply{.drop_without_reply = true});
  auto c = client();
  auto dropped = send(c, get(server_.url("/drop")));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, FailureKind::ConnectionClosed) << dropped.error().text;

  std::string gone;
  {
    // Lives just long enough to be given a port. Once the block ends nothing listens there, and
    // the saved URL leads to a refused connect.
    HttpServer closed;
    gone = closed.url("/x");
  }
  auto refused = send(c, get(gone));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::Connect) << refused.error().text;
}

TEST_F(TransportTest, ARequestGoesOutOnceEvenWhenItsReusedConnectionDies) {
  // A server that drops every request once told to: a request sent on a kept-alive connection then
  // dies before its answer, and curl would quietly send it again on a new connection.
  std::atomic<bool> dropping{false};
  // Guards warm_gate, which the test thread replaces between rounds while the server's handler
  // copies it into replies.
  std::mutex gate_mutex;
  Gate warm_gate;  // holds the warming answers until every one has its own connection
  server_.set_fallback([&](const mc::testing::HttpRequest&) {
    if (dropping) return HttpReply{.drop_without_reply = true};
    std::lock_guard lock(gate_mutex);
    return HttpReply{.body = "warm", .hold_head = warm_gate};
  });
  for (Method method : {Method::Get, Method::Post}) {
    // With 0 the first request needs a new connection; with 6 it finds warm ones. At the default
    // of 2 idle connections per host the client's cache has room for 2 × 16 = 32, so all six are
    // kept.
    for (std::size_t pooled : {0u, 6u}) {
      SCOPED_TRACE(std::string(method_text(method)) + " with " + std::to_string(pooled) + " pooled connections");
      auto c = client();
      dropping = false;
      {
        std::lock_guard lock(gate_mutex);
        // A new, closed gate for this round: the one opened in an earlier round would let the
        // warming answers through at once, and fewer than six connections might be made.
        warm_gate = Gate();
      }
      // The server lives through all four rounds, so its counters are compared with the values at
      // the start of a round, not with zero.
      const std::size_t connections = server_.connection_count();
      const std::size_t before_warm = server_.request_count();
      std::vector<std::future<bool>> warming;
      for (std::size_t i = 0; i < pooled; ++i) {
        auto p = std::make_shared<std::promise<bool>>();
        warming.push_back(p->get_future());
        // The lambda captures nothing and takes what it needs as parameters, which are copied into
        // the coroutine's frame. Captures would belong to the temporary lambda, which is gone
        // before the coroutine finishes.
        runtime::spawn([](TransportClientPtr c, std::string url, std::shared_ptr<std::promise<bool>> p) -> Task<void> {
          auto r = co_await c->execute(get(url));
          p->set_value(r.has_value());
        }(c, server_.url("/warm"), p))
            .detach();
      }
      if (pooled > 0) {
        ASSERT_TRUE(server_.wait_for_requests(before_warm + pooled));  // all at once: one connection each
        warm_gate.open();
        for (auto& f : warming) {
          ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
          EXPECT_TRUE(f.get());
        }
        // Exactly one new connection per warming request confirms that the pool really holds six
        // before the dropping starts.
        EXPECT_EQ(server_.connection_count(), connections + pooled);
      }
      dropping = true;
      // Three attempts use up at most three of the six warm connections, so every attempt of the
      // pooled rounds still has one to be sent on.
      for (int attempt = 0; attempt < 3; ++attempt) {
        const std::size_t before = server_.request_count();
        Request r = get(server_.url("/x"));
        r.method = method;
        if (method == Method::Post) r.body = std::string(R"({"order":1})");
        auto answer = send(c, std::move(r));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, FailureKind::ConnectionClosed) << answer.error().text;
        // Counted at the server, because the caller sees the same failure either way: a silent
        // resend would make the difference 2.
        EXPECT_EQ(server_.request_count() - before, 1u) << "attempt " << attempt << ": " << answer.error().text;
      }
    }
  }
}

TEST_F(TransportTest, OnlyHttpAndHttpsAreSpoken) {
  // Refused as invalid requests, unlike a redirect to such a scheme, which ends as a Redirect
  // failure.
  for (std::string url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/"}) {
    auto answer = send(client(), get(url));
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind, FailureKind::InvalidRequest) << url;
  }
}

TEST_F(TransportTest, FollowsRedirectsWithTheirMethodRules) {
  server_.on("/target", [](const mc::testing::HttpRequest& r) { return HttpReply::text(r.method + ":" + r.body); });
  for (int status : {301, 302, 303, 307, 308}) server_.on("/r" + std::to_string(status), HttpReply::redirect(status, "/target"));
  // A 303 turns POST and PUT into a GET without a body. For 301 and 302 that happens to POST
  // alone, so PUT with 302 still arrives as "PUT:body". 307 and 308 keep both the method and the
  // body.
  struct Case {
    Method method;
    int status;
    std::string expected;
  } cases[] = {
      {Method::Get, 301, "GET:"},        {Method::Get, 302, "GET:"},        {Method::Post, 301, "GET:"},
      {Method::Post, 302, "GET:"},       {Method::Post, 303, "GET:"},       {Method::Put, 303, "GET:"},
      {Method::Put, 302, "PUT:body"},    {Method::Post, 307, "POST:body"},  {Method::Put, 308, "PUT:body"},
      {Method::Delete, 307, "DELETE:body"},
  };
  auto c = client();
  for (const auto& k : cases) {
    Request r = get(server_.url("/r" + std::to_string(k.status)));
    r.method = k.method;
    if (k.method != Method::Get) r.body = "body";
    r.headers.insert("content-type", "text/plain");
    auto answer = send(c, std::move(r));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, k.expected) << static_cast<int>(k.method) << " " << k.status;
    // The answer names the URL it finally came from, not the one that was asked for.
    EXPECT_EQ(answer->url, server_.url("/target"));
  }
}

TEST_F(TransportTest, StopsAfterTenRedirectsAndRefusesOtherSchemes) {
  server_.on("/loop", HttpReply::redirect(302, "/loop"));
  server_.on("/ftp", HttpReply::redirect(302, "ftp://127.0.0.1/file"));
  auto c = client();
  // Ten redirects are followed and the eleventh answer, again a redirect, ends the request as a
  // failure instead of being handed over as a 302.
  auto looped = send(c, get(server_.url("/loop")));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, FailureKind::Redirect);
  EXPECT_EQ(server_.request_count(), 11u);  // the first request and ten redirects
  auto ftp = send(c, get(server_.url("/ftp")));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().kind, FailureKind::Redirect);
}

TEST_F(TransportTest, AuthHeadersNeverCrossOrigins) {
  HttpServer other(HttpServer::https());
  other.on("/land", HttpReply::text("landed"));
  other.on("/back", HttpReply::redirect(302, server_.url("/home")));
  server_.on("/same", HttpReply::redirect(302, "/home"));
  server_.on("/away", HttpReply::redirect(302, other.url("/land")));
  server_.on("/round", HttpReply::redirect(302, other.url("/back")));
  server_.on("/home", HttpReply::text("home"));
  // Five credential headers plus x-keep, an ordinary one. The latter must survive the change of
  // origin, which shows that headers are dropped selectively and not all together.
  auto with_auth = [&](std::string url) {
    Request r = get(std::move(url));
    r.headers.insert("authorization", "Bearer a");
    r.headers.insert("x-authorization", "t");
    r.headers.insert("x-api-key", "k");
    r.headers.insert("x-api-signature", "s");
    r.headers.insert("cookie", "c=1");
    r.headers.insert("x-keep", "yes");
    return r;
  };
  auto c = client();
  const char* auth[] = {"authorization", "x-authorization", "x-api-key", "x-api-signature", "cookie"};

  ASSERT_TRUE(send(c, with_auth(server_.url("/same"))));
  auto same = server_.requests().back();
  // The counterpart to the checks below: within one origin the credentials must still go along, so
  // a client that dropped them on every redirect would fail here.
  for (auto h : auth) EXPECT_TRUE(same.header(h)) << h;

  // Another port is another origin; so is another host name for the same server.
  ASSERT_TRUE(send(c, with_auth(server_.url("/away"))));
  auto away = other.requests().back();
  for (auto h : auth) EXPECT_FALSE(away.header(h)) << h;
  EXPECT_EQ(away.header("x-keep"), "yes");

  // Once dropped they stay dropped, even when a later hop comes back.
  ASSERT_TRUE(send(c, with_auth(server_.url("/round"))));
  // The path was the first server, then the other, then the first again. The last request goes to
  // the original origin, yet must arrive without credentials.
  auto back = server_.requests().back();
  EXPECT_EQ(back.path(), "/home");
  for (auto h : auth) EXPECT_FALSE(back.header(h)) << h;

  // The same server and port under the name "localhost" instead of the address: origins are
  // compared by the host as written, not by where it leads.
  server_.on("/to-localhost", HttpReply::redirect(302, server_.url("/home", "localhost")));
  ASSERT_TRUE(send(c, with_auth(server_.url("/to-localhost"))));
  for (auto h : auth) EXPECT_FALSE(server_.requests().back().header(h)) << h;
}

TEST_F(TransportTest, EveryHopGoesThroughTheResolver) {
  HttpServer plain;
  plain.on("/a", HttpReply::redirect(302, "http://second.test:" + std::to_string(plain.port()) + "/b"));
  plain.on("/b", HttpReply::text("b"));
  // Shared with the resolver, which is copied into the client and runs on the runtime's threads,
  // hence the mutex beside it.
  auto asked = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto c = client([&](TransportSettings& s) {
    // This lambda is itself a coroutine and reads its captures through the closure stored in the
    // client, so the client has to outlive the call; `c` does.
    s.resolver = [asked, mutex](std::string host) -> Task<ResolveResult> {
      {
        std::lock_guard lock(*mutex);
        asked->push_back(host);
      }
      // This text must reach the caller inside the Connect failure, as checked below. The resolver
      // fails first, so no connection to port 80 is tried.
      if (host == "nowhere.test") co_return std::unexpected(std::string("no such host"));
      co_return std::vector<IpAddressText>{"127.0.0.1"};
    };
  });
  auto answer = send(c, get("http://first.test:" + std::to_string(plain.port()) + "/a"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, "b");
  // One question per hop, in the order of the hops.
  EXPECT_EQ(*asked, (std::vector<std::string>{"first.test", "second.test"}));
  // The Host header carries the name from the URL and the port, not the address the resolver gave.
  EXPECT_EQ(plain.requests().at(1).header("host"), "second.test:" + std::to_string(plain.port()));

  auto failed = send(c, get("http://nowhere.test/"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, FailureKind::Connect);
  EXPECT_NE(failed.error().text.find("no such host"), std::string::npos);

  // IP literals are not resolved.
  asked->clear();
  ASSERT_TRUE(send(c, get(plain.url("/b"))));
  EXPECT_TRUE(asked->empty());
}

// Each connection goes to its host's addresses as the resolver last gave them, whichever host the
// kept handle served before: two hosts in turn, one of them moving away and back. One request in
// flight (the same kept handle every time) and no idle connections (each transfer connects anew);
// nothing listens on 127.0.0.2, so a transfer sent there fails to connect.
TEST_F(TransportTest, EachConnectGoesToItsHostsLatestAddresses) {
  HttpServer a, b;
  a.on("/n", HttpReply::text("a"));
  b.on("/n", HttpReply::text("b"));
  auto addresses = std::make_shared<std::map<std::string, std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  auto c = client([&](TransportSettings& s) {
    s.idle_per_host = 0;
    s.resolver = [addresses, mutex](std::string host) -> Task<ResolveResult> {
      std::string address;
      {
        std::lock_guard lock(*mutex);
        // at() throws for an unknown host; each step stores its host's address before sending, so
        // the entry is there.
        address = addresses->at(host);
      }
      co_return std::vector<IpAddressText>{address};
    };
  });
  struct Step {
    const char* host;
    const char* address;
    const char* answer;  // null: the connect fails
  };
  const Step steps[] = {
      {"a.test", "127.0.0.1", "a"}, {"b.test", "127.0.0.1", "b"}, {"a.test", "127.0.0.1", "a"},
      {"b.test", "127.0.0.1", "b"}, {"a.test", "127.0.0.2", nullptr}, {"b.test", "127.0.0.1", "b"},
      {"a.test", "127.0.0.2", nullptr}, {"a.test", "127.0.0.1", "a"}, {"a.test", "127.0.0.1", "a"},
  };
  int step = 0;
  for (const Step& s : steps) {
    {
      std::lock_guard lock(*mutex);
      (*addresses)[s.host] = s.address;
    }
    // Compared as string_view, since == on the plain pointers would compare addresses instead of
    // text.
    HttpServer& server = std::string_view(s.host) == "a.test" ? a : b;
    auto answer = send(c, get(server.url("/n", s.host)));
    if (s.answer) {
      ASSERT_TRUE(answer) << "step " << step << ": " << answer.error().text;
      EXPECT_EQ(answer->body, s.answer) << "step " << step;
    } else {
      ASSERT_FALSE(answer) << "step " << step;
      EXPECT_EQ(answer.error().kind, FailureKind::Connect) << "step " << step;
    }
    ++step;
  }
  // Steps 0, 2, 7 and 8 reach a; steps 1, 3 and 5 reach b. The two failed connects appear at
  // neither server.
  EXPECT_EQ(a.requests().size(), 4u);
  EXPECT_EQ(b.requests().size(), 3u);
}

// A kept handle serves direct and proxied transfers in turn (one in flight: the same idle handle
// every time), each on its own route: a connection of its own per route at the server; curl's own
// proxies from the environment never apply.
TEST_F(TransportTest, EachTransferOfAKeptHandleTakesItsOwnRoute) {
  server_.set_fallback([](const mc::testing::HttpRequest&) { return HttpReply::text("ok"); });
  mc::testing::ConnectProxy a, b, from_env;
  // Both spellings of each variable are covered, and the exclusion lists are cleared, as a
  // no_proxy entry for the local address could keep a wrongly used environment proxy out of sight.
  mc::testing::ScopedEnv https_proxy("https_proxy", from_env.url()), https_proxy_upper("HTTPS_PROXY", from_env.url()),
      all_proxy("ALL_PROXY", from_env.url()), no_proxy("no_proxy", std::nullopt), no_proxy_upper("NO_PROXY", std::nullopt);
  auto c = client([&](TransportSettings& s) {
    // Chooses by the end of the target URL; "/direct" matches neither ending and gets no proxy.
    // The proxies are captured by reference and declared before the client, so they outlive it.
    s.proxy_hook = [&](std::string_view url) -> std::optional<ProxyRoute> {
      if (url.ends_with("/a")) return ProxyRoute{a.url()};
      if (url.ends_with("/b")) return ProxyRoute{b.url()};
      return std::nullopt;
    };
  });
  std::map<std::string, std::uint64_t> connection_of;  // route -> the server's connection
  // Every route comes back after others have been used in between, so a proxy setting left on the
  // handle from the previous transfer would send a request the wrong way.
  for (const char* route : {"/direct", "/a", "/direct", "/b", "/a", "/direct", "/direct", "/b"}) {
    auto answer = send(c, get(server_.url(route)));
    ASSERT_TRUE(answer) << route << ": " << answer.error().text;
    std::uint64_t connection = server_.requests().back().connection_id;
    // emplace leaves an existing entry alone, so from the second visit on, `known` holds the
    // route's first connection and the comparison shows whether it was used again.
    auto [known, added] = connection_of.emplace(route, connection);
    EXPECT_EQ(known->second, connection) << route << " went another way than before";
  }
  EXPECT_EQ(connection_of.size(), 3u);
  EXPECT_EQ(server_.connection_count(), 3u);  // no route shared another's connection
  for (auto* proxy : {&a, &b}) {
    // Each proxy served two requests through one CONNECT: the tunnel was kept and reused for its
    // own route.
    ASSERT_EQ(proxy->requests().size(), 1u);
    EXPECT_EQ(proxy->requests()[0].method, "CONNECT");
  }
  EXPECT_TRUE(from_env.requests().empty());
}

// Without a resolver hook the system resolves names (curl's resolver thread signals through a
// socket of its own, which the client must watch too).
TEST_F(TransportTest, SystemResolverServesClientsWithoutAHook) {
  // Zero-filled and passed with one byte less, so the name ends in a zero even if it had to be
  // cut.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  addrinfo hints{};
  // IPv4 results alone, which is what makes the cast to sockaddr_in in the loop valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  bool loopback = false;
  if (getaddrinfo(name, nullptr, &hints, &found) == 0) {
    for (addrinfo* a = found; a; a = a->ai_next)
      loopback |= reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    freeaddrinfo(found);
  }
  if (!loopback || std::string_view(name) == "localhost") GTEST_SKIP() << "the host name does not resolve to 127.0.0.1 here";
  HttpServer plain;
  plain.on("/n", HttpReply::text("named"));
  // Short enough that a missed signal from the resolver thread ends as a failure after 5 s instead
  // of the default 15 s.
  auto c = client([](TransportSettings& s) { s.total_timeout = 5s; });
  for (int i = 0; i < 3; ++i) {
    auto answer = send(c, get("http://" + std::string(name) + ":" + std::to_string(plain.port()) + "/n"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "named");
  }
}

TEST_F(TransportTest, VerifyHookSeesThePeerAndCanReject) {
  server_.on("/x", HttpReply::text("x"));
  auto seen = std::make_shared<std::vector<PeerCertificates>>();
  auto mutex = std::make_shared<std::mutex>();
  // Atomic because the test thread changes it while the hook reads it on a runtime worker thread.
  auto verdict = std::make_shared<std::atomic<PeerVerdict>>(PeerVerdict::Accept);
  auto c = client([&](TransportSettings& s) {
    s.idle_per_host = 0;  // a handshake per request
    s.verify_hook = [seen, mutex, verdict](const PeerCertificates& peer) {
      std::lock_guard lock(*mutex);
      seen->push_back(peer);
      return verdict->load();
    };
  });
  // Asked for by name, since the server name shown to the hook is empty for an IP literal.
  ASSERT_TRUE(send(c, get(server_.url("/x", "localhost"))));
  ASSERT_FALSE(seen->empty());
  EXPECT_EQ(seen->back().server_name, "localhost");
  EXPECT_EQ(seen->back().end_entity, mc::testing::shared_leaf().cert_der());

  // The client and the server stay the same and just the verdict changes. A kept connection would
  // skip the handshake and with it the hook, which is why idle connections are off.
  verdict->store(PeerVerdict::Reject);
  auto rejected = send(c, get(server_.url("/x", "localhost")));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, FailureKind::UnknownIssuer) << rejected.error().text;
}

// A verify hook may ask for a fetch: the handshake fails, the fetch runs outside it and the
// transfer is repeated once, in which Fetch counts as Accept.
TEST_F(TransportTest, VerifyHookCanAskForAFetchFirst) {
  server_.on("/x", HttpReply::text("x"));
  // The first handshake sees no fetch yet and answers Fetch; the fetch then raises the counter to
  // 1. In the second handshake the hook answers Accept if it learns and Fetch again if not, and
  // both must succeed with one fetch and two handshakes.
  for (bool learns : {true, false}) {
    auto fetches = std::make_shared<std::atomic<int>>(0);
    auto handshakes = std::make_shared<std::atomic<int>>(0);
    auto c = client([&](TransportSettings& s) {
      s.idle_per_host = 0;
      s.verify_hook = [fetches, handshakes, learns](const PeerCertificates&) {
        ++*handshakes;
        return learns && *fetches > 0 ? PeerVerdict::Accept : PeerVerdict::Fetch;
      };
      // Not a coroutine, just a function that returns the task of note_fetch: the counter is
      // passed on as a parameter, so the task doesn't depend on this closure.
      s.peer_fetch = [fetches](std::string host) {
        EXPECT_EQ(host, "localhost");
        return note_fetch(fetches);
      };
    });
    auto answer = send(c, get(server_.url("/x", "localhost")));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->body, "x");
    EXPECT_EQ(fetches->load(), 1) << learns;
    EXPECT_EQ(handshakes->load(), 2) << learns;
  }
}

// A request's time limit covers the stages before its transfers: a resolver or a peer fetch that
// outlives it ends the request with the time-out once the engine clock reaches the limit.
TEST_F(TransportTest, TimeLimitCoversResolutionAndPeerFetch) {
  server_.on("/x", HttpReply::text("x"));
  // Takes the engine clock into the test's hands, so the 60 s stages cost no real time.
  runtime::ClockControl clock;
  for (std::string stage : {"resolver", "peer fetch"}) {
    auto begun = std::make_shared<std::promise<void>>();
    auto stage_begun = begun->get_future();
    auto c = client([&](TransportSettings& s) {
      s.idle_per_host = 0;
      if (stage == "resolver") {
        s.resolver = [begun](std::string) { return slow_resolve(begun); };
      } else {
        // Answers Fetch to bring the request to the peer fetch. The resolver variant needs no such
        // step, but does need the URL to hold a name, as IP literals are not resolved.
        s.verify_hook = [](const PeerCertificates&) { return PeerVerdict::Fetch; };
        s.peer_fetch = [begun](std::string) { return slow_fetch(begun); };
      }
    });
    // The limit is generous in real time (the handshake before the fetch must fit in it on a loaded
    // machine); the stages wait on the engine clock, which only the test moves.
    Request r = get(server_.url("/x", "localhost"));
    r.timeout = 20s;
    // Started without blocking, because this thread still has to move the clock while the request
    // is waiting.
    auto answer = runtime::start(c->execute(std::move(r)));
    // The clock may move only once the stage is running; otherwise the time-out could strike
    // before the stage this round is meant to test.
    ASSERT_EQ(stage_begun.wait_for(20s), std::future_status::ready) << stage;
    // Reaches the request's limit of 20 s but not the 60 s of the stage, so the stage can't have
    // finished by itself and the limit must be what ends the request.
    clock.advance(20s);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << stage << " outlived the time limit";
    auto outcome = answer.get();
    ASSERT_FALSE(outcome) << stage;
    EXPECT_EQ(outcome.error().kind, FailureKind::Timeout) << stage << ": " << outcome.error().text;
  }
}

TEST_F(TransportTest, UntrustedAndMisnamedCertificatesFail) {
  server_.on("/x", HttpReply::text("x"));
  auto untrusting = build_api_client(ClientTlsOptions{}).build();  // system store only
  auto unknown = send(untrusting, get(server_.url("/x")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, FailureKind::UnknownIssuer) << unknown.error().text;

  // Issued by the test CA, so the chain itself is trusted and the wrong name is all that is left
  // to object to. That must give Certificate and not UnknownIssuer.
  HttpServer wrong(HttpServer::https(mc::testing::shared_test_ca().issue(mc::testing::CertOptions::wrong_name())));
  wrong.on("/x", HttpReply::text("x"));
  auto misnamed = send(client(), get(wrong.url("/x", "localhost")));
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().kind, FailureKind::Certificate) << misnamed.error().text;
}

TEST_F(TransportTest, DroppingARequestAbandonsItsTransfer) {
  Gate gate;
  server_.on("/held", HttpReply{.body = "late", .hold_head = gate});
  server_.on("/next", HttpReply::text("next"));
  auto c = client();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  runtime::AbortHandle handle = runtime::spawn([](TransportClientPtr c, std::string url, std::shared_ptr<std::atomic<bool>> started,
                                                  std::shared_ptr<std::atomic<bool>> ended) -> Task<void> {
    started->store(true);
    (void)co_await c->execute(get(url));
    ended->store(true);
  }(c, server_.url("/held"), started, ended));
  // The request has to be at the server first, so that the abort hits a running transfer and not
  // one that hasn't begun.
  ASSERT_TRUE(server_.wait_for_requests(1));
  handle.abort();
  // The task ends on the runtime some time after abort() is called, so this polls for it, up to
  // 2000 times with 1 ms between, rather than waiting without bound.
  for (int i = 0; i < 2000 && !handle.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(handle.is_finished());
  // Still false because the coroutine was ended at its co_await and the statement after it did not
  // run.
  EXPECT_FALSE(ended->load());
  // The client goes on; the abandoned connection is not reused for the next request.
  auto next = send(c, get(server_.url("/next")));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->body, "next");
  // The abandoned connection and a new one. A count of 1 would mean that "/next" was sent on a
  // connection still owing the answer to "/held".
  EXPECT_EQ(server_.connection_count(), 2u);
  gate.open();
}

TEST_F(TransportTest, ManyConcurrentRequestsShareTheClient) {
  // Answers with the target, so each response tells which request it belongs to.
  server_.set_fallback([](const mc::testing::HttpRequest& r) { return HttpReply::text(r.target); });
  auto c = client();
  std::vector<std::future<std::string>> pending;
  for (int i = 0; i < 20; ++i) {
    auto p = std::make_shared<std::promise<std::string>>();
    pending.push_back(p->get_future());
    runtime::spawn([](TransportClientPtr c, std::string url, std::shared_ptr<std::promise<std::string>> p) -> Task<void> {
      auto r = co_await c->execute(get(url));
      // A failure is passed on as text in place of the body, so it shows up in the comparison at
      // the end with its reason.
      p->set_value(r ? r->body : "error: " + r.error().text);
    }(c, server_.url("/n" + std::to_string(i)), p))
        .detach();
  }
  std::vector<std::string> all;
  for (auto& f : pending) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    all.push_back(f.get());
  }
  // The futures were stored in the order of i, so the order in which transfers finish doesn't
  // matter; an answer delivered to the wrong request would show as a mismatch.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(all[i], "/n" + std::to_string(i));
}

}  // namespace
}  // namespace engine::helper::tls
