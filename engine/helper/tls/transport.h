// The engine's HTTP transport client: one curl multi handle driven by the engine runtime's
// io_context (no thread ever blocks on a transfer), HTTP/1.1 without ALPN, protocols http and
// https only, gzip/deflate/brotli bodies decoded with a cap on the decoded size, redirects
// followed here (not by curl) so that every hop goes through the resolver hook and the engine's
// auth headers never cross origins.
//
//   auto client = build_api_client(ClientTlsOptions{}).build();
//   auto answer = co_await client->execute(std::move(request));   // Response or TransportFailure
//
// Hooks, each optional, are filled by the host-resolution, proxy and pinning layers:
//   - `Resolver`: host name -> addresses; fed to curl per hop (CURLOPT_RESOLVE). Without it curl
//     asks the system resolver. IP literals never reach it.
//   - `ProxyHook`: the proxy for one target URL (or none). Without it and without an explicit
//     proxy the client goes direct (curl's own environment proxies are switched off).
//   - `VerifyHook`: sees the server's certificate during the TLS handshake, before the trust store
//     verifies the chain; a reject fails the handshake as an unknown issuer. It may also answer that
//     it must learn something first (`Fetch`): the hop then runs `PeerFetchHook` for the host and
//     repeats its transfer once.
//
// A request's time limit covers every stage of every hop: name resolution, the peer fetch and each
// transfer. The stages before a transfer wait on the engine clock; the transfer itself is bounded
// by curl in real time.
//
// The header names Asio's awaitable and executor by declaration only; a caller that awaits
// `execute` includes the runtime (engine/runtime/spawn.h), which brings the definitions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/helper/tls/message.h"

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace engine::helper::tls {

// The runtime's task type (engine::runtime::Task), declared here without Asio's headers.
template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// The options of a transport client.
struct ClientTlsOptions {
  std::optional<std::string> proxy;                    // an explicit proxy for every request
  std::map<std::string, std::set<std::string>> pins;   // host -> certificate texts (PEM or bytes)
};

// One resolved address of a host, as numeric text ("127.0.0.1", "::1").
using IpAddressText = std::string;
using ResolveResult = std::expected<std::vector<IpAddressText>, std::string>;
// Resolves one host name (never an IP literal). The error text becomes the failure's text.
using Resolver = std::function<Task<ResolveResult>(std::string host)>;

// A proxy for one request: its URL (scheme http or https; user and password in the URL are Basic
// proxy credentials). The URL is never logged with its credentials.
struct ProxyRoute {
  std::string url;
};
// Given the target URL of a hop, the proxy to use, or none for a direct connection.
using ProxyHook = std::function<std::optional<ProxyRoute>(std::string_view target_url)>;

// What the verify hook sees of a TLS handshake.
struct PeerCertificates {
  std::string server_name;                              // the SNI host (empty for an IP literal)
  std::vector<std::uint8_t> end_entity;                 // DER
  std::vector<std::vector<std::uint8_t>> intermediates; // DER, in the order the server sent them
};
enum class PeerVerdict : std::uint8_t { Accept, Reject, Fetch };
// Runs on a runtime worker thread inside the handshake. Accept hands the chain on to the trust
// store's verification; Reject fails the handshake (unknown issuer). Fetch fails this handshake
// so that the hop can run the peer fetch and try once more; in the repeated transfer (or without
// a fetch hook) Fetch counts as Accept.
using VerifyHook = std::function<PeerVerdict(const PeerCertificates&)>;
// Learns, outside the handshake, what the verify hook needs for `host` (for pinning: the
// certificate the back-end says the host presents).
using PeerFetchHook = std::function<Task<void>(std::string host)>;
// A verify hook with its fetch, made together so that both share one verifier.
struct PeerCheck {
  VerifyHook verify_hook;
  PeerFetchHook peer_fetch;
};

// Settings of one transport client. Defaults are those of `build_api_client`.
struct TransportSettings {
  std::chrono::nanoseconds total_timeout{std::chrono::seconds(15)};  // zero: none
  // 0: every connection closes after its request. curl keeps one idle cache per client, sized
  // 16 connections per allowed idle connection, so the per-host figure is approximate.
  std::size_t idle_per_host = 2;
  std::chrono::seconds idle_timeout{90};            // idle connections are closed after this
  int max_redirects = 10;
  std::size_t max_body_bytes = std::size_t{64} << 20;  // decoded body cap
  std::optional<std::string> proxy;                 // explicit proxy for every request
  std::optional<std::string> extra_ca_file;         // PEM file trusted on top of the system store
  Resolver resolver;
  ProxyHook proxy_hook;
  VerifyHook verify_hook;
  PeerFetchHook peer_fetch;
};

class TransportClient {
 public:
  virtual ~TransportClient() = default;

  // Sends `request` (following redirects) and yields the final answer, or why there is none.
  // Runs on the engine runtime; cancelling the wait abandons the transfer.
  virtual Task<std::expected<Response, TransportFailure>> execute(Request request) = 0;

  virtual const TransportSettings& settings() const noexcept = 0;
};

using TransportClientPtr = std::shared_ptr<TransportClient>;

// A configured, not yet built, transport client. The caller may change the settings, then builds.
class TransportBuilder {
 public:
  TransportBuilder() = default;
  explicit TransportBuilder(TransportSettings settings) : settings_(std::move(settings)) {}

  TransportSettings& settings() noexcept { return settings_; }
  const TransportSettings& settings() const noexcept { return settings_; }

  TransportBuilder& idle_per_host(std::size_t n) {
    settings_.idle_per_host = n;
    return *this;
  }
  TransportBuilder& total_timeout(std::chrono::nanoseconds d) {
    settings_.total_timeout = d;
    return *this;
  }

  // Builds the client on the engine runtime (faults on a proxy that cannot be used).
  TransportClientPtr build() const;
  // Builds it on another executor (tests and benchmarks): an io_context's (a loop context's, say).
  TransportClientPtr build(const boost::asio::any_io_executor& executor) const;

 private:
  TransportSettings settings_;
};

// Hooks installed process-wide for `build_api_client` to pick up; the host-resolution, proxy and
// pinning layers fill them at start-up. Each factory is called once per client built.
struct TransportHooks {
  std::function<Resolver()> make_resolver;                            // a new resolver per client
  std::function<ProxyHook(const ClientTlsOptions&)> make_proxy_hook;  // system proxies, when no explicit one
  std::function<PeerCheck(const ClientTlsOptions&)> make_verify_hook;  // pinning, for a non-empty pin table
  // Detects the system proxies (logging them) and builds the client `build_api_client` makes of
  // the options: how the process-wide client is made.
  std::function<TransportClientPtr(const ClientTlsOptions&)> detect_system_proxy;
};
void install_transport_hooks(TransportHooks hooks);

// The builder of every engine transport client: total time-out 15 s, 2 idle connections per host,
// idle time 90 s, 10 redirects, TLS 1.2 or newer, the resolver, the proxy (the explicit one of the
// options, else the system proxies) and the verifier (only for a non-empty pin table) from the
// installed hooks. Trust is OpenSSL's default store (SSL_CERT_FILE / SSL_CERT_DIR apply) plus
// `extra_ca_file` when the caller sets one.
TransportBuilder build_api_client(const ClientTlsOptions& options);

// The process-wide transport client, built on first use with the default options through the
// installed system-proxy detection (else by `build_api_client` alone); never replaced.
TransportClientPtr default_transport_client();

}  // namespace engine::helper::tls
