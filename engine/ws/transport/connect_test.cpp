/*
 * Checks how a URL becomes a handshake request, and how each way of failing to connect is
 * reported. The parsing test needs no network; the others connect to a `WsServer` on the local
 * machine, whose upgrade handler is set to accept, refuse, stall or answer with raw bytes.
 * Failures are expected as WebSocket errors with code 40000, except the missed deadline, which
 * must equal `timeout_error()`. The TLS tests add a test authority through `TestTrust`.
 */
#include "engine/ws/transport/connect.h"

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ws/transport/test_support_impl.h"
#include "testing/scoped_env.h"

namespace engine::ws::transport {
namespace {

using namespace testing;
using mc::testing::WsServer;
using mc::testing::WsUpgrade;

// Keeps the order of arrival and any repeats, so comparing with a full list also proves that no
// extra header was sent.
std::vector<std::string> header_names(const mc::testing::WsHandshake& h) {
  std::vector<std::string> names;
  for (const auto& [name, value] : h.headers) names.push_back(name);
  return names;
}

TEST(HandshakeTargetTest, AuthorityAndTarget) {
  struct Case {
    std::string url;
    std::string host_header, target, host;
    bool tls, ip;
    std::uint16_t port;
  };
  // The cases pair explicit default ports, which vanish from the "Host" value, with other ports,
  // which stay. They also cover user information, which appears nowhere, IPv6 brackets, which stay
  // in "Host" but leave `host`, and a "?" inside a fragment, which starts no query.
  const std::vector<Case> cases = {
      {"wss://quote.example:443/ws?otp=1#frag", "quote.example", "/ws?otp=1", "quote.example", true, false, 443},
      {"ws://quote.example:80", "quote.example", "/", "quote.example", false, false, 80},
      {"ws://user:secret@quote.example:8080/a/b?x=1&y=2", "quote.example:8080", "/a/b?x=1&y=2", "quote.example", false, false, 8080},
      {"wss://[::1]:9443/p", "[::1]:9443", "/p", "::1", true, true, 9443},
      {"wss://127.0.0.1/p#x?y", "127.0.0.1", "/p", "127.0.0.1", true, true, 443},
  };
  for (const auto& c : cases) {
    auto t = handshake_target(parse_url(c.url));
    ASSERT_TRUE(t.has_value()) << c.url;
    EXPECT_EQ(t->host_header, c.host_header) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->ip_literal, c.ip) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
  EXPECT_FALSE(handshake_target(parse_url("https://quote.example/")).has_value());
  // The default port is dropped here too, since the log text reuses the "Host" value.
  EXPECT_EQ(ws_url_log_text(parse_url("wss://u:p@quote.example:443/ws?otp=secret")), "wss://quote.example/ws");
}

TEST(ConnectTest, RequestIsExactlyTheEngineHeaders) {
  WsServer server;
  server.echo();
  // The escaped "%20" must reach the server as written, neither decoded nor escaped again.
  const std::string url = "ws://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/quotes?token=abc&x=%20#frag";
  auto stream = connect_now(url);
  ASSERT_TRUE(stream.has_value()) << api::http::describe(stream.error());
  // The server records handshakes on its own side, so the test waits for the record before reading
  // it.
  ASSERT_TRUE(server.wait_for_handshakes(1));
  auto h = server.handshakes().at(0);
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "/quotes?token=abc&x=%20");
  EXPECT_EQ(header_names(h),
            (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(h.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(h.header("Connection"), "Upgrade");
  EXPECT_EQ(h.header("Upgrade"), "websocket");
  EXPECT_EQ(h.header("Sec-WebSocket-Version"), "13");
  // The key is 16 bytes in Base64: six groups of four characters, padding included, make 24.
  EXPECT_EQ(h.header("Sec-WebSocket-Key")->size(), 24u);
}

TEST(ConnectTest, RefusedUpgradesNameTheStatus) {
  WsServer server;
  // Atomic because the handler may read it on another thread while the loop below changes it.
  std::atomic<int> status{401};
  server.on_upgrade([&](const mc::testing::WsHandshake&) { return WsUpgrade::refuse(status.load(), "no"); });
  struct Case {
    int status;
    std::string msg;
  };
  // 200 is in the list because a successful HTTP status is still a refusal: only 101 switches
  // protocols.
  for (const auto& c : std::vector<Case>{{401, "HTTP error: 401 Unauthorized"},
                                          {403, "HTTP error: 403 Forbidden"},
                                          {500, "HTTP error: 500 Internal Server Error"},
                                          {200, "HTTP error: 200 OK"}}) {
    status = c.status;
    auto r = connect_now(server.url("/"));
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is_web_socket()) << api::http::describe(r.error());
    EXPECT_EQ(r.error().as_web_socket(), (api::http::WsError{40000, 8, c.msg}));
  }
}

TEST(ConnectTest, FailuresBeforeTheHandshakeAreGeneralErrors) {
  // Starting and stopping a server yields a port number on which nothing listens any more. The
  // "ftp" URL fails earlier, on its scheme, before any connection is tried.
  WsServer closed_server;
  const auto port = closed_server.port();
  closed_server.stop();
  for (const std::string& url : {"ws://127.0.0.1:" + std::to_string(port) + "/", std::string("ftp://127.0.0.1/")}) {
    auto r = connect_now(url);
    ASSERT_FALSE(r.has_value()) << url;
    ASSERT_TRUE(r.error().is_web_socket()) << url;
    EXPECT_EQ(r.error().as_web_socket().code, 40000u);
    EXPECT_EQ(r.error().as_web_socket().status, 8u);
    EXPECT_FALSE(r.error().as_web_socket().msg.empty());
  }
}

TEST(ConnectTest, HeldUpgradeTimesOutAtFifteenSeconds) {
  // Taken before the connect starts, so that its deadline runs on the controlled clock.
  runtime::ClockControl clock;
  WsServer server;
  mc::testing::Gate never;
  server.on_upgrade([never](const mc::testing::WsHandshake&) {
    WsUpgrade u = WsUpgrade::accept();
    u.hold = never;
    return u;
  });
  auto pending = runtime::start(connect_websocket(parse_url(server.url("/")), {}));
  // The deadline is armed before the TCP connect, so once the server has seen the request the
  // timer is surely waiting. Advancing the clock earlier could move the start of the 15 seconds.
  ASSERT_TRUE(server.wait_for_handshakes(1));
  // At 14.999 s the attempt must still be pending; the 100 ms of real time give a premature end
  // the chance to show.
  clock.advance(connect_deadline - std::chrono::milliseconds(1));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  // The 20 seconds are real time and only a ceiling for a slow machine; the deadline itself has
  // already passed on the controlled clock.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), api::http::timeout_error());
  // Releases the held upgrade before the server is torn down.
  never.open();
}

TEST(ConnectTest, BrokenUpgradeAnswersFail) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // The first answer is a well-formed 101 whose accept value does not match the key that was sent.
  // The second sends 1 MiB (1 << 20 bytes) with no end of line, so the client has to give up by
  // itself. Messages are only checked for not being empty.
  const std::vector<Case> cases = {
      {"wrong accept key",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n"},
      {"endless headers", "HTTP/1.1 101 Switching Protocols\r\n" + std::string(1 << 20, 'X')},
      {"not HTTP", "garbage\r\n\r\n"},
  };
  for (const auto& c : cases) {
    WsServer server;
    server.on_upgrade([&](const mc::testing::WsHandshake&) {
      WsUpgrade u = WsUpgrade::accept();
      u.raw = c.answer;
      return u;
    });
    auto r = connect_now(server.url("/"));
    ASSERT_FALSE(r.has_value()) << c.name;
    ASSERT_TRUE(r.error().is_web_socket()) << c.name;
    EXPECT_EQ(r.error().as_web_socket().code, 40000u) << c.name;
    EXPECT_FALSE(r.error().as_web_socket().msg.empty()) << c.name;
  }
}

TEST(ConnectTest, TlsPeersAreVerified) {
  TestTrust trust;
  // An authority of its own that is never added to the trust, so its otherwise ordinary
  // certificate must fail.
  mc::testing::TestCa foreign;
  struct Case {
    const char* name;
    mc::testing::CertifiedKey identity;
    std::string host;
    bool ok;
  };
  const auto& ca = mc::testing::shared_test_ca();
  // Addresses and names take different paths in `set_peer_name`, so the same wrongly named
  // certificate is tried once by name and once by address.
  const std::vector<Case> cases = {
      {"trusted leaf by address", mc::testing::shared_leaf(), "127.0.0.1", true},
      {"trusted leaf by name", mc::testing::shared_leaf(), "localhost", true},
      {"wrong name", ca.issue(mc::testing::CertOptions::wrong_name()), "localhost", false},
      {"wrong address", ca.issue(mc::testing::CertOptions::wrong_name()), "127.0.0.1", false},
      {"expired", ca.issue(mc::testing::CertOptions::expired()), "127.0.0.1", false},
      {"foreign authority", foreign.issue(), "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    WsServer server(WsServer::wss(c.identity));
    server.echo();
    auto r = connect_now(server.url("/", c.host), trust.options);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r.has_value()) {
      ASSERT_TRUE(r.error().is_web_socket()) << c.name;
      EXPECT_EQ(r.error().as_web_socket().code, 40000u) << c.name;
    }
  }
  // Without the test CA in the trust, the default store does not know it.
  WsServer server(WsServer::wss());
  EXPECT_FALSE(connect_now(server.url("/")).has_value());
}

TEST(ConnectTest, ProxySettingsDoNotApply) {
  // A client that followed these variables would go to port 1 instead of the server, and the
  // connect would fail. The server speaks TLS because HTTPS_PROXY by convention concerns secure
  // connections.
  mc::testing::ScopedEnv https_proxy("HTTPS_PROXY", "http://127.0.0.1:1");
  mc::testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:1");
  TestTrust trust;
  WsServer server(WsServer::wss());
  server.echo();
  auto r = connect_now(server.url("/"), trust.options);
  EXPECT_TRUE(r.has_value());
}

}  // namespace
}  // namespace engine::ws::transport
