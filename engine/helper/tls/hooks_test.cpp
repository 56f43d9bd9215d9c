#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/helper/tls/transport.h"

namespace engine::helper::tls {
namespace {

// Leaves the registry empty for the other tests of this program, however the test ends.
struct ClearHooks {
  ~ClearHooks() { install_transport_hooks({}); }
};

Task<void> no_fetch(std::string) { co_return; }

// What a builder picks up from the installed hooks, as a row per registry state and options.
TEST(TransportHooksTest, BuildersPickUpTheInstalledHooks) {
  ClearHooks clear;
  int resolvers = 0, proxy_hooks = 0, verifiers = 0;
  auto all_hooks = [&] {
    return TransportHooks{
        .make_resolver = [&] { ++resolvers; return Resolver([](std::string) -> Task<ResolveResult> { co_return ResolveResult{}; }); },
        .make_proxy_hook = [&](const ClientTlsOptions&) { ++proxy_hooks; return ProxyHook([](std::string_view) { return std::optional<ProxyRoute>(); }); },
        .make_verify_hook = [&](const ClientTlsOptions&) {
          ++verifiers;
          return PeerCheck{[](const PeerCertificates&) { return PeerVerdict::Accept; }, &no_fetch};
        },
    };
  };
  ClientTlsOptions plain;
  ClientTlsOptions pinned;
  pinned.pins["api.example.test"] = {"cert"};
  ClientTlsOptions proxied;
  proxied.proxy = "http://proxy.example.test:3128";

  struct Case {
    const char* what;
    std::function<void()> registry;  // null: leave it as the row before left it
    const ClientTlsOptions* options;
    bool resolver, proxy_hook, verify, explicit_proxy;
  };
  const std::vector<Case> cases = {
      {"nothing installed", [] { install_transport_hooks({}); }, &plain, false, false, false, false},
      {"all installed, no pins", [&] { install_transport_hooks(all_hooks()); }, &plain, true, true, false, false},
      {"pins turn the verifier on", nullptr, &pinned, true, true, true, false},
      {"an explicit proxy replaces the proxy hook", nullptr, &proxied, true, false, false, true},
      {"a replacement drops what it lacks",
       [&] {
         TransportHooks only_resolver;
         only_resolver.make_resolver = all_hooks().make_resolver;
         install_transport_hooks(std::move(only_resolver));
       },
       &pinned, true, false, false, false},
      {"cleared", [] { install_transport_hooks({}); }, &pinned, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.registry) c.registry();
    TransportBuilder b = build_api_client(*c.options);
    const TransportSettings& s = b.settings();
    EXPECT_EQ(static_cast<bool>(s.resolver), c.resolver);
    EXPECT_EQ(static_cast<bool>(s.proxy_hook), c.proxy_hook);
    EXPECT_EQ(static_cast<bool>(s.verify_hook), c.verify);
    EXPECT_EQ(static_cast<bool>(s.peer_fetch), c.verify);
    EXPECT_EQ(s.proxy.has_value(), c.explicit_proxy);
    // The builder's fixed defaults hold whatever is installed.
    EXPECT_EQ(s.total_timeout, std::chrono::seconds(15));
    EXPECT_EQ(s.idle_per_host, 2u);
    EXPECT_EQ(s.idle_timeout, std::chrono::seconds(90));
    EXPECT_EQ(s.max_redirects, 10);
  }
  // Each factory runs once per client built with it.
  EXPECT_EQ(resolvers, 4);
  EXPECT_EQ(proxy_hooks, 2);
  EXPECT_EQ(verifiers, 1);
}

}  // namespace
}  // namespace engine::helper::tls
