/*
 * Decides in the TLS handshake whether a server's certificate is acceptable for its host, and
 * keeps the state for that decision. `check` only compares, first with the pins and then with a
 * fetched certificate, and answers Fetch when it lacks the latter; `prepare` then does the waiting
 * and stores the result for the next `check`. Verifiers are made by `enable_ssl_pinning` and
 * listed weakly in a process-wide registry, through which `prepare_pinned_host` reaches them.
 * Telemetry goes through one replaceable process-wide sender.
 */
#include "engine/helper/pinning/pinning.h"

#include <arpa/inet.h>

#include <array>
#include <mutex>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "engine/log/log.h"
#include "engine/util/crypto/digest.h"
#include "engine/util/json/write.h"

namespace engine::helper::pinning {
namespace {

std::mutex telemetry_mutex;
PinningTelemetry& telemetry_slot() {
  static PinningTelemetry sender;
  return sender;
}

void send_telemetry(std::string_view control_id, std::string ext_json) {
  // The sender is copied under the lock and called after its release, so a slow sender blocks
  // nobody and one that calls set_pinning_telemetry does not deadlock.
  PinningTelemetry sender;
  {
    std::lock_guard lock(telemetry_mutex);
    sender = telemetry_slot();
  }
  if (sender) sender(control_id, std::move(ext_json));
}

// An IPv4 or IPv6 address text (no brackets): such hosts are never pinned.
bool is_ip_address(std::string_view host) {
  // inet_pton needs a NUL-terminated text; an embedded NUL must not cut the text short.
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN || host.find('\0') != std::string_view::npos) return false;
  std::string z(host);
  // Sixteen bytes hold an IPv6 address, the larger of the two forms; only inet_pton's return value
  // matters.
  std::array<unsigned char, 16> bytes{};
  return inet_pton(AF_INET, z.c_str(), bytes.data()) == 1 || inet_pton(AF_INET6, z.c_str(), bytes.data()) == 1;
}

std::string ext_object(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ',';
    first = false;
    util::json::append_quoted(out, key);
    out += ':';
    util::json::append_quoted(out, value);
  }
  return out + "}";
}

std::mutex registry_mutex;
std::vector<std::weak_ptr<PinningVerifier>>& registry() {
  // Never deleted, so the list stays usable while other static objects are destroyed at exit.
  static auto* verifiers = new std::vector<std::weak_ptr<PinningVerifier>>();
  return *verifiers;
}

std::vector<std::shared_ptr<PinningVerifier>> live_verifiers() {
  std::lock_guard lock(registry_mutex);
  std::vector<std::shared_ptr<PinningVerifier>> live;
  // Expired entries are removed in the same pass that takes strong references to the others, so
  // the list does not grow with dead verifiers.
  std::erase_if(registry(), [&](const std::weak_ptr<PinningVerifier>& w) {
    auto v = w.lock();
    if (!v) return true;
    live.push_back(std::move(v));
    return false;
  });
  return live;
}

}  // namespace

std::string cert_md5(std::string_view der) { return util::crypto::md5_hex(der); }

std::vector<CertBytes> certificates_from_texts(const std::set<std::string>& texts) {
  std::vector<CertBytes> out;
  for (const std::string& text : texts) {
    std::size_t before = out.size();
    // The size limit keeps the cast to int below in range; a longer text is kept as its own bytes.
    if (text.find("-----BEGIN") != std::string::npos && text.size() < (std::size_t{1} << 30)) {
      BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
      while (bio) {
        X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!cert) break;
        // The first call only measures. The second writes and moves its pointer past the end,
        // hence the separate `p`.
        int len = i2d_X509(cert, nullptr);
        if (len > 0) {
          CertBytes der(static_cast<std::size_t>(len), '\0');
          auto* p = reinterpret_cast<unsigned char*>(der.data());
          i2d_X509(cert, &p);
          out.push_back(std::move(der));
        }
        X509_free(cert);
      }
      if (bio) BIO_free(bio);
      // The loop ends on a failed read, which leaves an error in OpenSSL's per-thread queue; left
      // there, it could be taken for the failure of a later TLS call.
      ERR_clear_error();
    }
    if (out.size() == before) out.push_back(text);
  }
  return out;
}

PinningVerifier::PinningVerifier(std::map<std::string, std::vector<CertBytes>> pins, CertFetcher fetcher)
    : pins_(std::move(pins)), fetcher_(std::move(fetcher)), cert_flight_(std::chrono::seconds(30)) {}

const std::vector<CertBytes>* PinningVerifier::pins_for(std::string_view host) const {
  if (auto it = pins_.find(std::string(host)); it != pins_.end()) return &it->second;
  // Only one label is dropped: "a.b.example.com" tries "b.example.com" but not "example.com". The
  // pointer returned stays valid as long as the verifier, since `pins_` is not changed after
  // construction, which is also why it is read without a lock.
  std::size_t dot = host.find('.');
  if (dot == std::string_view::npos) return nullptr;
  if (auto it = pins_.find(std::string(host.substr(dot + 1))); it != pins_.end()) return &it->second;
  return nullptr;
}

std::optional<CertBytes> PinningVerifier::fetched(const std::string& host) const {
  std::shared_lock read(fetched_lock_);
  auto it = fetched_.find(host);
  if (it == fetched_.end()) return std::nullopt;
  return it->second;
}

boost::asio::awaitable<std::optional<CertBytes>> PinningVerifier::fetch_server_cert_once(std::string host) {
  LOG_INFO(log_target, "requesting server cert for host {}", host);
  if (!fetcher_) co_return std::nullopt;
  // The key is a copy because `host` itself is moved into the fetcher.
  std::string key = host;
  auto outcome = co_await cert_flight_.work(std::move(key), [&] { return fetcher_(std::move(host)); });
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

boost::asio::awaitable<void> PinningVerifier::prepare(std::string host) {
  if (is_ip_address(host) || !pins_for(host) || fetched(host)) co_return;
  // Requires that a shared_ptr owns the verifier; otherwise shared_from_this throws.
  auto self = shared_from_this();  // the verifier outlives the wait
  std::optional<CertBytes> cert = co_await fetch_server_cert_once(host);
  if (!cert) {
    // Nothing learned: the trust store decides, and the next handshake fetches again.
    LOG_ERROR(log_target, "fail to request server cert for host {}, and skip", host);
    co_return;
  }
  // Locked only after the wait, so no lock is held across a suspension. Callers that shared one
  // fetch each store its result, and the later store simply overwrites.
  std::unique_lock write(fetched_lock_);
  fetched_.insert_or_assign(std::move(host), std::move(*cert));
}

tls::PeerVerdict PinningVerifier::check(const tls::PeerCertificates& peer) {
  const std::string& host = peer.server_name;
  if (host.empty() || is_ip_address(host)) return tls::PeerVerdict::Accept;
  const std::vector<CertBytes>* pinned = pins_for(host);
  if (!pinned) return tls::PeerVerdict::Accept;
  // A view of the peer's bytes, valid for this call; certificates are compared byte for byte, and
  // the MD5 serves only the telemetry.
  std::string_view presented(reinterpret_cast<const char*>(peer.end_entity.data()), peer.end_entity.size());
  for (const CertBytes& cert : *pinned)
    if (cert == presented) return tls::PeerVerdict::Accept;

  std::optional<CertBytes> expected = fetched(host);
  // Nothing fetched yet: the transport runs `prepare` outside the handshake and tries again (a
  // fetch that failed then leaves the trust store in charge).
  if (!expected) return tls::PeerVerdict::Fetch;
  // Empty bytes mean the host is exempt, so they must be tested before the comparison, which they
  // would fail.
  if (expected->empty() || *expected == presented) return tls::PeerVerdict::Accept;

  LOG_DEBUG(log_target, "ssl pinning rejects request for host: {}", host);
  send_telemetry("SSLPinningFailed", ext_object({{"host", host}, {"cert", cert_md5(presented)}}));
  return tls::PeerVerdict::Reject;
}

std::shared_ptr<PinningVerifier> enable_ssl_pinning(const tls::ClientTlsOptions& options, CertFetcher fetcher) {
  if (options.pins.empty()) return nullptr;
  std::map<std::string, std::vector<CertBytes>> pins;
  for (const auto& [host, texts] : options.pins) {
    std::vector<CertBytes> certs = certificates_from_texts(texts);
    std::string digests = "[";
    for (std::size_t i = 0; i < certs.size(); ++i) {
      if (i) digests += ", ";
      digests += cert_md5(certs[i]);
    }
    digests += ']';
    LOG_DEBUG(log_target, "enable ssl pinning for host {}: {}", host, digests);
    send_telemetry("SSLPinning", ext_object({{"host", host}, {"certs", digests}}));
    pins.emplace(host, std::move(certs));
  }
  auto verifier = std::make_shared<PinningVerifier>(std::move(pins), std::move(fetcher));
  // The registry keeps only a weak reference, so the caller must hold the returned pointer; once
  // it is dropped, prepare_pinned_host no longer reaches this verifier.
  std::lock_guard lock(registry_mutex);
  registry().push_back(verifier);
  return verifier;
}

boost::asio::awaitable<void> prepare_pinned_host(std::string host) {
  // The list is a snapshot of strong references: the registry lock is already released during the
  // waits, and no verifier can disappear in between. They are prepared one after another.
  for (const auto& verifier : live_verifiers()) co_await verifier->prepare(host);
}

void set_pinning_telemetry(PinningTelemetry sender) {
  std::lock_guard lock(telemetry_mutex);
  telemetry_slot() = std::move(sender);
}

}  // namespace engine::helper::pinning
