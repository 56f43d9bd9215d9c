// Loopback forward proxy for tests: listens on 127.0.0.1, records every request head it gets
// (CONNECT tunnels and plain absolute-URL requests alike, with "Proxy-Authorization"), opens
// CONNECT tunnels to 127.0.0.1 / localhost targets only, and forwards plain requests to them.
// Each connection is served by a thread of its own; destroying the proxy closes everything.
//
//   mc::testing::ConnectProxy proxy;
//   ... a client uses proxy.url() as its proxy ...
//   EXPECT_EQ(proxy.requests().at(0).proxy_authorization, "Basic dTpw");
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mc::testing {

struct ProxyRequest {
  std::string method;                              // "CONNECT", "GET", …
  std::string target;                              // "127.0.0.1:443" or "http://…"
  std::optional<std::string> proxy_authorization;  // as received
};

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // When set, requests without exactly this "Proxy-Authorization" get 407.
  void require_authorization(std::string value);

  std::vector<ProxyRequest> requests() const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds cap = std::chrono::milliseconds(20000)) const;

  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mc::testing
