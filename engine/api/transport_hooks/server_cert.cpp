#include "engine/api/transport_hooks/server_cert.h"

#include <fmt/format.h>

#include "engine/api/http/client.h"
#include "engine/api/proxy/proxy.h"
#include "engine/app/app_info.h"
#include "engine/app/services.h"
#include "engine/log/log.h"
#include "engine/util/base64.h"
#include "engine/util/crypto/crypto.h"

namespace engine::api::transport_hooks {
namespace {

namespace tls = helper::tls;
using helper::pinning::CertBytes;
using helper::pinning::log_target;
using util::json::Value;

struct PublicCert {
  std::string content;
  std::string iv;
};

// The record's object form (keys exact, a repeated key is an error) or its array form of six values.
std::optional<PublicCert> read_public_cert(const Value& v) {
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() != 6) return std::nullopt;
    for (std::size_t i : {0u, 1u, 2u, 5u})
      if (!a[i].is_string()) return std::nullopt;
    for (std::size_t i : {3u, 4u})
      if (!a[i].is_null() && !a[i].is_string()) return std::nullopt;
    return PublicCert{a[1].as_string(), a[5].as_string()};
  }
  if (!v.is_object()) return std::nullopt;
  static constexpr std::string_view keys[] = {"action", "content", "checksum", "host", "platform", "iv"};
  const Value* seen[6] = {};
  for (const auto& m : v.as_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      if (m.key != keys[i]) continue;
      if (seen[i]) return std::nullopt;
      seen[i] = &m.value;
    }
  }
  for (std::size_t i : {0u, 1u, 2u, 5u})
    if (!seen[i] || !seen[i]->is_string()) return std::nullopt;
  for (std::size_t i : {3u, 4u})
    if (seen[i] && !seen[i]->is_null() && !seen[i]->is_string()) return std::nullopt;
  return PublicCert{seen[1]->as_string(), seen[5]->as_string()};
}

// The base URL with its host replaced (scheme, port and path kept).
std::optional<http::Url> with_host(const http::Url& base, std::string_view host) {
  bool default_port = (base.scheme() == "https" && base.port() == 443) || (base.scheme() == "http" && base.port() == 80);
  std::string text = base.scheme() + "://" + std::string(host);
  if (!default_port) text += fmt::format(":{}", base.port());
  text += base.path();
  auto url = http::Url::parse(text);
  if (!url) return std::nullopt;
  return std::move(*url);
}

std::string to_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

boost::asio::awaitable<std::optional<CertBytes>> fetch_server_cert(std::string host) {
  http::HttpClientPtr shared = http::global_http_client();
  http::HttpClient client = *shared;
  if (auto url = with_host(shared->base_url, host)) client.base_url = std::move(*url);
  // A transport of its own: the trust store for the requested name, no pins, curl's own name
  // resolution, the system proxies.
  tls::TransportSettings settings;
  settings.total_timeout = std::chrono::nanoseconds(0);
  if (shared->service)
    if (auto transport = shared->service->client()) settings.extra_ca_file = transport->settings().extra_ca_file;
  settings.proxy_hook = proxy::make_system_proxy_hook();
  client = http::update_service_client(std::move(client), tls::TransportBuilder(std::move(settings)).build());

  util::json::Value query(util::json::Object{util::json::Member{"format", Value("der")}});
  auto answer = co_await http::http_get(client, "/v1/domain/cert/public", std::move(query), http::default_request_options());

  std::optional<PublicCert> cert;
  if (answer) cert = read_public_cert(answer->data);
  if (!answer || !cert) {
    if (!answer && answer.error().is_http()) {
      LOG_ERROR(log_target, "skip getting cert for host {} due to http error: {}", host,
                http::api_error_display(answer.error()));
      co_return CertBytes{};
    }
    if (!cert && (answer || (answer.error().is_other() && answer.error().as_other().code == http::ErrorCode::Unmarshal))) {
      LOG_ERROR(log_target, "skip getting cert for host {} due to unexpected response", host);
      co_return CertBytes{};
    }
    LOG_ERROR(log_target, "fail to get cert for host {} with error: {}", host, http::api_error_display(answer.error()));
    co_return std::nullopt;
  }

  if (cert->content.empty()) co_return CertBytes{};
  std::string secret = app::api_key_for(app::app_kind(), app::app_env()).app_secret;
  // Deciphering failures exempt the host, as the back-end's answer says nothing usable.
  auto iv = util::base64_decode(cert->iv);
  if (!iv || iv->size() != util::crypto::CipherParams::iv_size) co_return CertBytes{};
  if (secret.size() < util::crypto::CipherParams::key_size) {
    // No key can be made: nothing is learned, and the host stays under the trust store alone.
    LOG_ERROR(log_target, "api secret is too short to decipher the cert for host {}", host);
    co_return std::nullopt;
  }
  auto content = util::base64_decode(cert->content);
  if (!content) co_return CertBytes{};
  auto params = util::crypto::new_cbc_cipher(std::string_view(secret).substr(0, 32), to_text(*iv));
  auto der = util::crypto::aes_cbc_decrypt(params, to_text(*content));
  if (!der) co_return CertBytes{};
  co_return std::move(*der);
}

}  // namespace engine::api::transport_hooks
