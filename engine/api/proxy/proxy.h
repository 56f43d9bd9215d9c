// The machine's proxy settings as a proxy map from a URL scheme to a proxy: the environment
// ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY" in either case; "REQUEST_METHOD" turns the HTTP
// variables off), else the platform's text (Windows registry, macOS dynamic store; none on Linux,
// where tests inject it through `PlatformProxySource`). Requests to hosts listed in "NO_PROXY" /
// "no_proxy" go direct.
//
// Proxy credentials are secrets: a proxy is only ever shown as its scheme and authority.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/helper/tls/transport.h"

namespace engine::api::proxy {

inline constexpr std::string_view log_target = "engine::api::proxy";

enum class ProxyKind : std::uint8_t { Http, Https };

class ProxyScheme {
 public:
  ProxyScheme(ProxyKind kind, std::string authority) : kind_(kind), authority_(std::move(authority)) {}

  ProxyKind kind() const noexcept { return kind_; }
  const std::string& authority() const noexcept { return authority_; }
  // "Basic …" when the proxy URL had a password. Never log it.
  const std::optional<std::string>& credentials() const noexcept { return credentials_; }
  void set_credentials(std::string header_value, std::string userinfo);

  // "http://host:port" / "https://…": what logs and fault texts show.
  std::string display() const;
  // The URL handed to the transport, with the credentials when there are any. Never log it.
  std::string transport_url() const;

  friend bool operator==(const ProxyScheme&, const ProxyScheme&) = default;

 private:
  ProxyKind kind_;
  std::string authority_;
  std::optional<std::string> credentials_;
  std::string userinfo_;  // "user:password", percent-encoded as in the proxy URL
};

using ProxyMap = std::unordered_map<std::string, ProxyScheme>;

// The text before "://" when it is a scheme (not empty, no ":" or "/"), else nothing.
std::optional<std::string> scheme_prefix(std::string_view address);
// "Basic " + Base64(user ":" password).
std::string proxy_basic_auth(std::string_view user, std::string_view password);
// Parses `address` as an http or https proxy URL and puts it under `key`; false when unusable.
bool add_proxy(ProxyMap& map, std::string key, std::string_view address);
// `add_proxy` with the value of the environment variable `name`; false when unset or not UTF-8.
bool insert_from_env(ProxyMap& map, std::string key, const char* name);

// The proxies of the environment alone.
ProxyMap env_proxy_map();
// A platform text: "host:port", "scheme://host:port", or "proto=address;proto=address".
ProxyMap parse_platform_proxy_text(std::string_view text);

// What the Windows registry gives: the "ProxyServer" text when "ProxyEnable" is exactly 1.
std::optional<std::string> registry_proxy_text(std::optional<std::uint32_t> proxy_enable,
                                               std::optional<std::string> proxy_server);
// What the macOS dynamic store gives, from its HTTP and HTTPS proxy keys.
struct DynamicStoreProxies {
  std::optional<std::int64_t> http_enable;
  std::optional<std::string> http_proxy;
  std::optional<std::int64_t> http_port;
  std::optional<std::int64_t> https_enable;
  std::optional<std::string> https_proxy;
  std::optional<std::int64_t> https_port;
};
std::optional<std::string> dynamic_store_proxy_text(const DynamicStoreProxies& proxies);

// The platform's proxy settings source. Linux has none.
class PlatformProxySource {
 public:
  virtual ~PlatformProxySource() = default;
  // The platform text, or nothing (any failure reads as nothing).
  virtual std::optional<std::string> proxy_text() = 0;
};
// Replaces the process's source (tests); null puts the platform's own back.
void set_platform_proxy_source(std::shared_ptr<PlatformProxySource> source);

// The environment's map when it has any entry, else the platform text's, else empty.
ProxyMap system_proxy_map();

// {"http": http://host:port, …} with keys quoted; credentials never appear.
std::string describe_proxy_map(const ProxyMap& map);

// The hosts of "NO_PROXY" / "no_proxy": "*", domains (a leading "." optional; sub-domains match)
// and IP addresses or networks ("10.0.0.0/8").
class NoProxy {
 public:
  static NoProxy from_env();
  static NoProxy parse(std::string_view list);
  bool matches(std::string_view host) const;

 private:
  bool all_ = false;
  std::vector<std::string> domains_;
  std::vector<std::string> networks_;
};

// The proxy of one target URL under `map` and `no_proxy`; nothing for a direct connection.
std::optional<helper::tls::ProxyRoute> route_for(const ProxyMap& map, const NoProxy& no_proxy,
                                                 std::string_view target_url);

// The transport's system-proxy hook: the map and the exclusion list read now, applied per hop.
helper::tls::ProxyHook make_system_proxy_hook();

// Logs the system proxies ("detect system proxy: …") and builds a transport client for `options`;
// `adjust`, when given, changes the builder's settings first (the crash-report client's time limit).
helper::tls::TransportClientPtr detect_system_proxy(const helper::tls::ClientTlsOptions& options,
                                                    const std::function<void(helper::tls::TransportBuilder&)>& adjust = {});

}  // namespace engine::api::proxy
