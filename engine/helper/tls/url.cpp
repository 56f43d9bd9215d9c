#include "engine/helper/tls/url.h"

#include <array>
#include <cstdlib>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>

#include "engine/log/redact.h"
#include "engine/util/text/ascii.h"

namespace engine::helper::tls {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string url_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::string HopUrl::origin() const { return scheme + "://" + util::text::ascii_lower(host) + ":" + std::to_string(port); }

std::string HopUrl::without_query() const { return log::redact_url(text); }

std::expected<HopUrl, std::string> parse_hop_url(const std::string& text, const std::string* base) {
  UrlHandle h(curl_url());
  if (!h) return std::unexpected(std::string("out of memory"));
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("malformed URL"));
  if (base) {
    if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
      return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  HopUrl u;
  u.text = url_part(h.get(), CURLUPART_URL);
  u.scheme = util::text::ascii_lower(url_part(h.get(), CURLUPART_SCHEME));
  u.host = url_part(h.get(), CURLUPART_HOST);
  std::string port = url_part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  u.port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  if (u.host.empty()) return std::unexpected(std::string("URL has no host"));
  return u;
}

bool is_web_scheme(std::string_view scheme) noexcept { return scheme == "http" || scheme == "https"; }

bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  std::array<unsigned char, 16> buf{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf.data()) == 1;
}

}  // namespace engine::helper::tls
