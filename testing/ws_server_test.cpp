/*
 * Runs the scriptable server against client connections and checks both ends: what the client
 * reads and what the server recorded. A test may script the server through a handler or by queuing
 * steps on a connection id, and then compares the two sides. The server works on its own thread,
 * so the tests use the wait_for_ calls to reach a known point before they act on a connection or
 * read its records. Ids count TCP connections from 1 in each new server, which is why some tests
 * write them as literals.
 */
#include "testing/ws_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/test_client_impl.h"

namespace mc::testing {
namespace {

namespace websocket = client::websocket;
using client::WsConnection;
using Kind = WsFrame::Kind;

// A plain server gets a null context. For wss the client is given the shared test CA, which fits
// because these tests leave the identity empty and the server then uses shared_leaf().
std::shared_ptr<client::asio::ssl::context> trust_for(const WsServer& server) {
  return server.tls() ? client::verifying_tls(shared_test_ca().cert_pem()) : nullptr;
}

TEST(WsServer, EchoesTextAndBinaryAndRecordsTheHandshake) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsServer server(tls ? WsServer::wss() : WsServer::Options{});
    server.echo();
    WsConnection ws(server.port(), trust_for(server));
    ASSERT_FALSE(ws.connect("/quotes?v=2", {{"X-Session", "s-1"}}));

    ASSERT_FALSE(ws.write("hello"));
    auto text = ws.read();
    ASSERT_FALSE(text.ec) << text.ec.message();
    EXPECT_EQ(text.data, "hello");
    EXPECT_FALSE(text.binary);

    // The explicit length matters: without it the string would end at the leading zero byte and be
    // empty.
    std::string bytes("\x00\x01\xff\x7f", 4);
    ASSERT_FALSE(ws.write(bytes, /*binary=*/true));
    auto binary = ws.read();
    EXPECT_EQ(binary.data, bytes);
    EXPECT_TRUE(binary.binary);

    // A message sent in fragments is recorded and echoed whole.
    ASSERT_FALSE(ws.write("frag", false, /*fin=*/false));
    // The closing fragment completes the message, so both writes add one record, not two, and the
    // wait below counts three messages.
    ASSERT_FALSE(ws.write("mented", false, /*fin=*/true));
    EXPECT_EQ(ws.read().data, "fragmented");

    ASSERT_TRUE(server.wait_for_frames(3));
    auto frames = server.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].kind, Kind::text);
    EXPECT_EQ(frames[0].payload, "hello");
    EXPECT_EQ(frames[1].kind, Kind::binary);
    EXPECT_EQ(frames[1].payload, bytes);
    EXPECT_EQ(frames[2].payload, "fragmented");

    auto handshakes = server.handshakes();
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_EQ(handshakes[0].target, "/quotes?v=2");
    // Sent as "X-Session" and looked up in lower case, so this also checks that header lookup
    // ignores case.
    EXPECT_EQ(handshakes[0].header("x-session"), "s-1");
    EXPECT_EQ(handshakes[0].header("Upgrade"), "websocket");
    EXPECT_EQ(handshakes[0].tls, tls);
    EXPECT_EQ(server.connection_ids(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(frames[0].connection_id, 1u);
  }
}

TEST(WsServer, ServerCloseCodeReachesTheClient) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsServer server(tls ? WsServer::wss() : WsServer::Options{});
    WsConnection ws(server.port(), trust_for(server));
    ASSERT_FALSE(ws.connect("/"));
    // Waiting first guarantees that the list has an entry; at(0) throws on an empty one.
    ASSERT_TRUE(server.wait_for_connections(1));
    std::uint64_t id = server.connection_ids().at(0);
    ASSERT_TRUE(server.close(id, 4001, "go away"));

    auto result = ws.read();
    EXPECT_EQ(result.ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, 4001);
    EXPECT_EQ(ws.reason().reason, "go away");
    // Beast answered the close; the server recorded that answer and ended the connection.
    ASSERT_TRUE(server.wait_for_closed(id));
    auto frames = server.frames(id);
    // Only frames from the client are recorded, so the server's own close is not in the list and
    // the single entry is the client's answer.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, Kind::close);
    EXPECT_EQ(frames[0].close_code, 4001);
    EXPECT_FALSE(server.send_text(id, "too late"));
  }
}

TEST(WsServer, ClientCloseIsRecordedAndAnswered) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsServer server(tls ? WsServer::wss() : WsServer::Options{});
    WsConnection ws(server.port(), trust_for(server));
    ASSERT_FALSE(ws.connect("/"));
    auto ec = ws.close(1000, "done");
    EXPECT_FALSE(ec) << ec.message();  // the close handshake and the TLS shutdown completed
    ASSERT_TRUE(server.wait_for_closed(1));
    auto frames = server.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].close_code, 1000);
    EXPECT_EQ(frames[0].payload, "done");
  }
}

TEST(WsServer, RefusedUpgradeGivesTheScriptedStatus) {
  WsServer server;
  server.on_upgrade([](const WsHandshake& h) {
    return h.target == "/private" ? WsUpgrade::refuse(403, "no entry") : WsUpgrade::accept();
  });
  WsConnection refused(server.port());
  EXPECT_EQ(refused.connect("/private"), websocket::error::upgrade_declined);
  EXPECT_EQ(refused.upgrade_response.result_int(), 403);
  EXPECT_EQ(refused.upgrade_response.body(), "no entry");

  // A plain GET is not an upgrade.
  client::HttpConnection plain(server.port());
  ASSERT_FALSE(plain.connect());
  // The handler would accept "/", so this 400 comes from the server's own check of the request.
  EXPECT_EQ(plain.get("/").response.result_int(), 400);

  WsConnection accepted(server.port());
  EXPECT_FALSE(accepted.connect("/public"));
  ASSERT_TRUE(server.wait_for_connections(1));
  // Refused requests count as handshakes but not as connections. The 403 used TCP connection 1 and
  // the plain GET used 2, so the accepted one has id 3.
  EXPECT_EQ(server.handshakes().size(), 3u);
  EXPECT_EQ(server.connection_ids(), std::vector<std::uint64_t>{3});
}

TEST(WsServer, HeldUpgradeWaitsForTheGate) {
  WsServer server;
  Gate gate;
  // The status stays at its default of 101, so the upgrade is accepted once the gate opens. The
  // handler returns a copy of the gate, and opening the local one must release that copy.
  server.on_upgrade([&](const WsHandshake&) { return WsUpgrade{.hold = gate}; });
  std::atomic<bool> upgraded{false};
  client::beast::error_code ec;
  // The connect blocks until the gate opens, so it needs a thread of its own. The flag is atomic
  // because it is read while that thread runs; ec is read only after the join.
  std::thread caller([&] {
    WsConnection ws(server.port());
    ec = ws.connect("/");
    upgraded = true;
  });
  // The request is recorded before the hold begins, so this returns while the client is still
  // waiting.
  ASSERT_TRUE(server.wait_for_handshakes(1));
  EXPECT_FALSE(upgraded.load());
  EXPECT_EQ(server.connection_count(), 0u);
  gate.open();
  caller.join();
  EXPECT_FALSE(ec) << ec.message();
  // The client was destroyed when its thread ended, yet the connection still counts: the count
  // covers accepted upgrades, not open connections.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(WsServer, PingsArePongedUntilTheConnectionGoesSilent) {
  WsServer server;
  WsConnection ws(server.port());
  ASSERT_FALSE(ws.connect("/"));
  ASSERT_TRUE(server.wait_for_connections(1));
  std::uint64_t id = server.connection_ids().at(0);

  ASSERT_FALSE(ws.ping("p1"));
  // Once p1 is recorded the scripted steps can be queued behind its pong, which fixes the order of
  // the controls checked below.
  ASSERT_TRUE(server.wait_for_frames(1));
  ASSERT_TRUE(server.act(id, {WsAction::ping("s1"), WsAction::text("mark-1")}));
  EXPECT_EQ(ws.read().data, "mark-1");
  EXPECT_EQ(ws.controls, (std::vector<std::string>{"pong:p1", "ping:s1"}));

  // Silent: the ping is recorded but not answered. A scripted message sent after it arrives with
  // no pong before it, which proves the pong was never queued.
  ASSERT_TRUE(server.go_silent(id));
  ws.controls.clear();
  ASSERT_FALSE(ws.ping("p2"));
  // The three frames are p1, the client's pong for s1, and p2. If mark-2 were queued before p2 had
  // arrived, the absence of a pong would prove nothing.
  ASSERT_TRUE(server.wait_for_frames(3));
  ASSERT_TRUE(server.send_text(id, "mark-2"));
  EXPECT_EQ(ws.read().data, "mark-2");
  EXPECT_TRUE(ws.controls.empty());

  auto frames = server.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, Kind::ping);
  EXPECT_EQ(frames[0].payload, "p1");
  EXPECT_EQ(frames[1].kind, Kind::pong);  // Beast's automatic answer to our ping
  EXPECT_EQ(frames[1].payload, "s1");
  EXPECT_EQ(frames[2].kind, Kind::ping);
  EXPECT_EQ(frames[2].payload, "p2");
}

TEST(WsServer, DropEndsTheConnectionWithoutAClose) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    WsServer server(tls ? WsServer::wss() : WsServer::Options{});
    WsConnection ws(server.port(), trust_for(server));
    ASSERT_FALSE(ws.connect("/"));
    ASSERT_TRUE(server.wait_for_connections(1));
    ASSERT_TRUE(server.drop(1));
    auto result = ws.read();
    EXPECT_TRUE(result.ec);
    // Beast reports closed only after a close frame, so any other error shows that the connection
    // ended without one.
    EXPECT_NE(result.ec, websocket::error::closed) << result.ec.message();
    EXPECT_TRUE(ws.controls.empty());
    EXPECT_TRUE(server.wait_for_closed(1));
  }
}

TEST(WsServer, ScriptsActPerConnection) {
  WsServer server;
  Gate gate;
  server.on_upgrade([&](const WsHandshake&) {
    // Both connections receive this script with the same gate, so a single open() releases both.
    return WsUpgrade::accept({WsAction::text("welcome"), WsAction::hold(gate), WsAction::text("released")});
  });
  WsConnection first(server.port()), second(server.port());
  // Connecting in this order gives the first client id 1 and the second id 2, as used below.
  ASSERT_FALSE(first.connect("/"));
  ASSERT_FALSE(second.connect("/"));
  ASSERT_TRUE(server.wait_for_connections(2));
  EXPECT_EQ(first.read().data, "welcome");
  EXPECT_EQ(second.read().data, "welcome");

  // Steps queue behind the held one, per connection.
  ASSERT_TRUE(server.send_text(2, "for the second"));
  gate.open();
  EXPECT_EQ(first.read().data, "released");
  EXPECT_EQ(second.read().data, "released");
  EXPECT_EQ(second.read().data, "for the second");
  ASSERT_TRUE(server.send_text(1, "for the first"));
  EXPECT_EQ(first.read().data, "for the first");
  EXPECT_FALSE(server.send_text(3, "nobody"));
}

TEST(WsServer, OversizedMessageClosesWith1009) {
  WsServer::Options options;
  options.message_limit = 8;
  WsServer server(options);
  WsConnection ws(server.port());
  ASSERT_FALSE(ws.connect("/"));
  // Nine bytes against a limit of 8. Exactly eight would still pass, since only a larger message
  // is refused.
  ASSERT_FALSE(ws.write("123456789"));
  auto result = ws.read();
  EXPECT_EQ(result.ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 1009);
  EXPECT_TRUE(server.frames().empty());
}

}  // namespace
}  // namespace mc::testing
