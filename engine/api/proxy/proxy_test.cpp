#include "engine/api/proxy/proxy.h"

#include <future>

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"
#include "engine/util/base64.h"
#include "testing/connect_proxy.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace engine::api::proxy {
namespace {

using namespace std::chrono_literals;
using runtime::run;
using mc::testing::ScopedEnv;

const char* const proxy_vars[] = {"REQUEST_METHOD", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                  "ALL_PROXY",      "all_proxy",  "NO_PROXY",   "no_proxy"};

// Every proxy variable unset for the test, then the given ones set.
class CleanEnv {
 public:
  explicit CleanEnv(std::vector<std::pair<std::string, std::string>> set = {}) {
    for (const char* name : proxy_vars) vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (auto& [name, value] : set) vars_.push_back(std::make_unique<ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// "key=display;…" in key order; credentials shown as "+auth".
std::string show(const ProxyMap& map) {
  std::map<std::string, std::string> sorted;
  for (const auto& [k, v] : map) sorted[k] = v.display() + (v.credentials() ? "+auth" : "");
  std::string out;
  for (const auto& [k, v] : sorted) out += (out.empty() ? "" : ";") + k + "=" + v;
  return out;
}

class FixedSource : public PlatformProxySource {
 public:
  explicit FixedSource(std::optional<std::string> text) : text_(std::move(text)) {}
  std::optional<std::string> proxy_text() override { return text_; }

 private:
  std::optional<std::string> text_;
};

TEST(ProxyEnvironment, Precedence) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"HTTP_PROXY", "http://h1:8080"}}, "http=http://h1:8080"},
      {{{"http_proxy", "http://h2:8080"}}, "http=http://h2:8080"},
      {{{"HTTP_PROXY", "http://h1:8080"}, {"ALL_PROXY", "http://all:3128"}}, "http=http://all:3128;https=http://all:3128"},
      {{{"HTTPS_PROXY", "proxy.local:8080"}, {"https_proxy", "https://h3:8443"}}, "https=https://h3:8443"},
      {{{"HTTPS_PROXY", "127.0.0.1:8080"}}, ""},
      {{{"http_proxy", "socks5://s:1080"}}, ""},
      {{{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://h1:8080"}, {"http_proxy", "http://h2:8080"}}, ""},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://h1:8080"}, {"all_proxy", "http://lo:1"}},
       "http=http://lo:1;https=http://lo:1"},
      {{{"ALL_PROXY", "ftp://x:1"}, {"all_proxy", "http://lo:2"}}, "http=http://lo:2;https=http://lo:2"},
      {{{"HTTP_PROXY", "  http://USER:pa%20ss@Proxy.Example:80/ "}}, "http=http://proxy.example+auth"},
      {{{"HTTP_PROXY", "http://user@h:81"}}, "http=http://h:81"},
      {{{"HTTP_PROXY", "   "}}, ""},
  };
  for (const auto& c : cases) {
    CleanEnv env(c.env);
    EXPECT_EQ(show(env_proxy_map()), c.expected) << (c.env.empty() ? "" : c.env[0].first + "=" + c.env[0].second);
  }
}

TEST(ProxyEnvironment, CgiWarningAndCredentials) {
  CleanEnv env({{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://h:1"}, {"HTTPS_PROXY", "http://us%3Aer:p%40ss%FF@h:2"}});
  log::LogCapture logs;
  ProxyMap map = env_proxy_map();
  EXPECT_TRUE(logs.contains("HTTP_PROXY environment variable ignored in CGI"));
  ASSERT_TRUE(map.contains("https"));
  EXPECT_EQ(map.at("https").credentials(), proxy_basic_auth("us:er", "p@ss\xEF\xBF\xBD"));
  EXPECT_EQ(proxy_basic_auth("u", "p"), "Basic " + util::base64_encode(std::string_view("u:p")));
}

// The entry's text in log lines never carries its credentials.
TEST(ProxyEnvironment, EntryTextLeavesTheCredentialsOut) {
  CleanEnv env({{"HTTPS_PROXY", "https://user:secret@10.0.0.1:8080"}, {"HTTP_PROXY", "http://user:secret@10.0.0.1:8080"}});
  ProxyMap map = env_proxy_map();
  ASSERT_TRUE(map.contains("https") && map.contains("http"));
  EXPECT_TRUE(map.at("https").credentials());
  EXPECT_EQ(map.at("https").display(), "https://10.0.0.1:8080");
  EXPECT_EQ(map.at("http").display(), "http://10.0.0.1:8080");
}

TEST(ProxyPlatform, Texts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"proxy.corp:8080", "http=http://proxy.corp:8080;https=http://proxy.corp:8080"},
      {"https://secure.corp:8443", "https=https://secure.corp:8443"},
      {"http=h1:81;https=https://h2:8443", "http=http://h1:81;https=https://h2:8443"},
      {"http=h1:81;https=h2:82;", ""},
      {"http=h1:81;https=a=b", ""},
      {"ftp=h3:21", "ftp=http://h3:21"},
      {"http=socks5://h:1", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(show(parse_platform_proxy_text(text)), expected) << text;

  EXPECT_EQ(registry_proxy_text(1, "h:1"), "h:1");
  EXPECT_EQ(registry_proxy_text(0, "h:1"), std::nullopt);
  EXPECT_EQ(registry_proxy_text(2, "h:1"), std::nullopt);
  EXPECT_EQ(registry_proxy_text(std::nullopt, "h:1"), std::nullopt);
  EXPECT_EQ(dynamic_store_proxy_text({.https_enable = 1, .https_proxy = "s.corp", .https_port = 8443}), "https=s.corp:8443");
  EXPECT_EQ(dynamic_store_proxy_text({.http_enable = 1, .http_proxy = "h", .https_enable = 1, .https_proxy = "s"}),
            "http=h;https=s");
  EXPECT_EQ(dynamic_store_proxy_text({.http_enable = 0, .http_proxy = "h"}), std::nullopt);
  EXPECT_EQ(show(parse_platform_proxy_text(*dynamic_store_proxy_text({.https_enable = 1, .https_proxy = "s.corp"}))),
            "https=http://s.corp");
}

TEST(ProxyPlatform, EnvironmentWinsOverThePlatform) {
  set_platform_proxy_source(std::make_shared<FixedSource>("platform.corp:3128"));
  {
    CleanEnv env;
    EXPECT_EQ(show(system_proxy_map()), "http=http://platform.corp:3128;https=http://platform.corp:3128");
  }
  {
    CleanEnv env({{"HTTPS_PROXY", std::string("http://env.corp:1")}});
    EXPECT_EQ(show(system_proxy_map()), "https=http://env.corp:1");
  }
  set_platform_proxy_source(nullptr);
  CleanEnv env;
  EXPECT_TRUE(system_proxy_map().empty());
}

TEST(ProxyRouting, NoProxyAndSchemes) {
  ProxyMap map;
  ASSERT_TRUE(add_proxy(map, "https", "http://p:1"));
  NoProxy none = NoProxy::parse("");
  NoProxy some = NoProxy::parse("example.com, .corp.test,10.0.0.0/8, ::1");
  EXPECT_EQ(route_for(map, none, "https://api.example.com/x")->url, "http://p:1");
  EXPECT_FALSE(route_for(map, none, "http://api.example.com/x"));
  EXPECT_FALSE(route_for(map, some, "https://api.example.com/x"));
  EXPECT_FALSE(route_for(map, some, "https://example.com/x"));
  EXPECT_TRUE(route_for(map, some, "https://notexample.com/x"));
  EXPECT_FALSE(route_for(map, some, "https://a.corp.test/x"));
  EXPECT_FALSE(route_for(map, some, "https://10.2.3.4/x"));
  EXPECT_TRUE(route_for(map, some, "https://11.2.3.4/x"));
  EXPECT_FALSE(route_for(map, some, "https://[::1]:8443/x"));
  EXPECT_FALSE(route_for(map, NoProxy::parse("*"), "https://a/x"));
  EXPECT_EQ(scheme_prefix("http://x"), "http");
  EXPECT_EQ(scheme_prefix("://x"), std::nullopt);
  EXPECT_EQ(scheme_prefix("a/b://x"), std::nullopt);
  EXPECT_EQ(scheme_prefix("host:80"), std::nullopt);
}

class ProxyTunnelTest : public ::testing::Test {
 protected:
  helper::tls::TransportClientPtr client() {
    helper::tls::TransportSettings s;
    s.extra_ca_file = mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string();
    s.proxy_hook = make_system_proxy_hook();
    return helper::tls::TransportBuilder(std::move(s)).build();
  }
  std::expected<helper::tls::Response, helper::tls::TransportFailure> get(const std::string& url) {
    helper::tls::Request r;
    r.url = url;
    return run(client()->execute(std::move(r)));
  }

  mc::testing::TempDir dir_;
  mc::testing::HttpServer server_{mc::testing::HttpServer::https()};
  mc::testing::ConnectProxy proxy_;
};

TEST_F(ProxyTunnelTest, HttpsThroughTheProxyWithCredentials) {
  server_.on("/x", mc::testing::HttpReply::text("through"));
  std::string with_auth = proxy_.url().insert(7, "tu%3Aser:s3%40cret@");
  CleanEnv env({{"HTTPS_PROXY", with_auth}});
  proxy_.require_authorization(proxy_basic_auth("tu:ser", "s3@cret"));
  log::LogCapture logs;
  auto answer = get(server_.url("/x", "localhost"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, "through");
  auto seen = proxy_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "localhost:" + std::to_string(server_.port()));
  EXPECT_EQ(seen[0].proxy_authorization, "Basic " + util::base64_encode(std::string_view("tu:ser:s3@cret")));
  EXPECT_EQ(server_.requests().at(0).header("proxy-authorization"), std::nullopt);

  // The log line shows scheme and authority only.
  (void)detect_system_proxy({});
  bool found = false;
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("s3"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find(util::base64_encode(std::string_view("tu:ser:s3@cret"))), std::string::npos) << e.message;
    if (e.message == "detect system proxy: {\"https\": http://127.0.0.1:" + std::to_string(proxy_.port()) + "}")
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(ProxyTunnelTest, NoProxyHostsGoDirect) {
  server_.on("/x", mc::testing::HttpReply::text("direct"));
  CleanEnv env({{"HTTPS_PROXY", proxy_.url()}, {"no_proxy", "localhost"}});
  auto answer = get(server_.url("/x", "localhost"));
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, "direct");
  EXPECT_TRUE(proxy_.requests().empty());
}

}  // namespace
}  // namespace engine::api::proxy
