#include "engine/api/dns/peer.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/api/dns/test_support_impl.h"

namespace engine::api::dns {
namespace {

using namespace testing;
using mc::testing::HttpReply;

// A 127.0.0.1 port with no listener (a listener bound, then closed).
std::uint16_t refused_port() {
  boost::asio::io_context ctx;
  boost::asio::ip::tcp::acceptor acceptor(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class PeerTest : public DohFixture {
 protected:
  // Connects and reports the peer port, or the error's display text.
  std::string connect(std::string url) {
    auto r = run(connect_ws_peer(url));
    if (!r) return r.error().display();
    boost::asio::ip::tcp::no_delay nodelay;
    r->get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
    return fmt::format("connected {}", r->remote_endpoint().port());
  }

  mc::testing::HttpServer target_;
};

TEST_F(PeerTest, UrlRules) {
  doh_.on("/resolve", HttpReply::text("down", 500));
  EXPECT_EQ(connect("wss:///x"), "URL error: No host name in the URL");
  EXPECT_EQ(connect("ftp:///x"), "URL error: No host name in the URL");  // the host is examined first
  EXPECT_EQ(connect("http://127.0.0.1/"), "URL error: URL scheme not supported");
  EXPECT_EQ(doh_.request_count(), 0u);
  // An explicit port is taken whatever the scheme.
  EXPECT_EQ(connect(fmt::format("http://127.0.0.1:{}/", target_.port())), fmt::format("connected {}", target_.port()));
  EXPECT_EQ(connect(fmt::format("ws://localhost:{}/q", target_.port())), fmt::format("connected {}", target_.port()));
  EXPECT_EQ(doh_.request_count(), 0u);

  auto defaults = parse_ws_peer_url("wss://Quote.Example.TEST/ws");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->host, "quote.example.test");
  EXPECT_FALSE(defaults->port);
  auto v6 = parse_ws_peer_url("ws://[::1]:8443/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, 8443);
}

TEST_F(PeerTest, TriesAddressesInOrderPastARefusedOne) {
  doh_.on("/resolve", HttpReply::text("down", 500));
  std::uint16_t port = target_.port();
  std::uint16_t refused = refused_port();
  // A stale entry is used in its stored order: the refused address first.
  dns_cache_put("peer.test", 0, AddressList{addr("::1"), addr("127.0.0.1")});
  EXPECT_EQ(connect(fmt::format("ws://peer.test:{}/", port)), fmt::format("connected {}", port));
  EXPECT_TRUE(logs_.contains(fmt::format("connecting peer.test to peer [[::1]:{0}, 127.0.0.1:{0}]", port)));
  EXPECT_TRUE(logs_.contains(fmt::format("connected peer.test to peer Ok(127.0.0.1:{})", port)));
  EXPECT_TRUE(target_.wait_for_connections(1));

  // Every address fails: the last one's error comes back.
  std::string failed = connect(fmt::format("ws://peer.test:{}/", refused));
  EXPECT_TRUE(failed.starts_with("IO error: ")) << failed;
  EXPECT_NE(failed.find("refused"), std::string::npos) << failed;
}

TEST_F(PeerTest, ResolutionFailures) {
  doh_.on("/resolve", HttpReply::text("down", 500));
  EXPECT_EQ(connect("wss://nowhere.test/"), "IO error: dns error");
  dns_cache_put("empty.test", 60, {});
  EXPECT_EQ(connect("wss://empty.test/"), "IO error: could not resolve to any address");
  // The bracketed IPv6 literal is connected as the address.
  EXPECT_EQ(connect(fmt::format("ws://[::1]:{}/", refused_port())).substr(0, 10), "IO error: ");
  EXPECT_EQ(doh_requests_for("nowhere.test"), 1u);
  EXPECT_EQ(doh_.request_count(), 1u);
}

}  // namespace
}  // namespace engine::api::dns
