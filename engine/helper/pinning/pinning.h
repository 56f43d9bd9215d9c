// Per-host certificate pinning of the engine's transport clients. A non-empty pin table names, per
// host, the certificates its server may present; a server presenting another certificate is
// checked against the certificate the back-end says it should present (fetched once per host and
// verifier, deciphered with the application's API secret). The operating system's trust store
// always applies as well: pinning only ever rejects more.
//
// The fetch never runs inside the TLS handshake, and only when the presented certificate matches
// no pin: the handshake's check then answers `Fetch`, the transport runs `prepare` for the host
// (coalesced per host for 30 s, within the request's time limit) and repeats the transfer once,
// whose check reads what was fetched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/helper/singleflight/singleflight.h"
#include "engine/helper/tls/transport.h"

namespace engine::helper::pinning {

inline constexpr std::string_view log_target = "engine::helper::pinning";

using CertBytes = std::string;  // DER, as a rule

// 32 lower-case hexadecimal digits of the MD5 of the certificate's bytes.
std::string cert_md5(std::string_view der);

// A host's set of texts as certificates: every PEM certificate section of a text, in order; a text
// without one counts as a certificate made of its own bytes.
std::vector<CertBytes> certificates_from_texts(const std::set<std::string>& texts);

// Fetches the certificate the host's server should present: bytes; empty bytes (the host is
// exempt); nothing (the fetch failed, nothing is learned).
using CertFetcher = std::function<boost::asio::awaitable<std::optional<CertBytes>>(std::string host)>;

class PinningVerifier : public std::enable_shared_from_this<PinningVerifier> {
 public:
  PinningVerifier(std::map<std::string, std::vector<CertBytes>> pins, CertFetcher fetcher);

  // The pinned certificates of `host`, or of `host` less its first label; null when neither.
  const std::vector<CertBytes>* pins_for(std::string_view host) const;

  // After a handshake with `host` asked for it: fetches the host's certificate when the host is
  // pinned and nothing was fetched for it yet (concurrent callers share one fetch, 30 s at most).
  // A failed fetch is logged and learns nothing.
  boost::asio::awaitable<void> prepare(std::string host);

  // The handshake's check; Accept hands the chain on to the trust store; Fetch when the presented
  // certificate matches no pin and nothing is fetched for the host yet.
  tls::PeerVerdict check(const tls::PeerCertificates& peer);

  // The fetched certificate of `host` (empty: exempt); nothing when none was fetched.
  std::optional<CertBytes> fetched(const std::string& host) const;

 private:
  boost::asio::awaitable<std::optional<CertBytes>> fetch_server_cert_once(std::string host);

  std::map<std::string, std::vector<CertBytes>> pins_;
  CertFetcher fetcher_;
  mutable std::shared_mutex fetched_lock_;
  std::map<std::string, CertBytes> fetched_;
  singleflight::SingleFlight<std::optional<CertBytes>> cert_flight_;
};

// The verifier of a pin table (null for an empty table), fetching with `fetcher` (none: every
// fetch fails); logs each host's pins and sends the "SSLPinning" telemetry event per host.
std::shared_ptr<PinningVerifier> enable_ssl_pinning(const tls::ClientTlsOptions& options,
                                                    CertFetcher fetcher = {});

// Runs `prepare` of every live verifier made by `enable_ssl_pinning` for `host`.
boost::asio::awaitable<void> prepare_pinned_host(std::string host);

// The telemetry of the check: control id and the "ext" object. None (the default): the events go
// nowhere. The engine's host installs the telemetry handle's sender
// (engine/api/transport_hooks `install_pinning_telemetry`).
using PinningTelemetry = std::function<void(std::string_view control_id, std::string ext_json)>;
void set_pinning_telemetry(PinningTelemetry sender);

// The back-end fetch (`fetch_server_cert`) and the wiring of the resolver, the system proxies and
// this verifier into every transport client live in engine/api/transport_hooks, above the modules
// they join.

}  // namespace engine::helper::pinning
