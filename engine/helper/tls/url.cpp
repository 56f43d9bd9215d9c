#include "engine/helper/tls/url.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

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

std::expected<HopUrl, std::string> parse_hop_url_fully(const std::string& text, const std::string* base) {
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

namespace {

// Most URLs a client parses share a few origins and differ in path and query only, and the parser
// leaves a plain path and query as they are. So the parts of an origin are kept once parsed, and a
// URL of a known origin whose rest is plain is taken as it is, without the parser's allocations.
// Plain: letters, digits and "-._~/?=&+,", "%" only before two upper-case hex digits, no "#", no
// empty query, and no path segment that starts with "." (no dot segment to remove). Anything else
// is parsed in full.
bool is_plain_rest(std::string_view rest) {
  auto upper_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  bool in_query = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
        c == '/' || c == '=' || c == '&' || c == '+' || c == ',')
      continue;
    if (c == '?') {
      if (!in_query && i + 1 == rest.size()) return false;  // the parser drops an empty query
      in_query = true;
      continue;
    }
    if (c == '.') {
      if (!in_query && rest[i - 1] == '/') return false;  // rest[0] is '/'
      continue;
    }
    if (c == '%' && i + 2 < rest.size() && upper_hex(rest[i + 1]) && upper_hex(rest[i + 2])) continue;
    return false;
  }
  return true;
}

// "scheme://authority": a scheme of letters, digits and "+-.", an authority of letters, digits and
// "-.:@[]_~" (no "/", "?", "#", "%", "\\").
bool is_plain_origin(std::string_view origin, std::size_t scheme_end) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (char c : origin.substr(0, scheme_end))
    if (!alnum(c) && c != '+' && c != '-' && c != '.') return false;
  for (char c : origin.substr(scheme_end + 3))
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '@' && c != '[' && c != ']' && c != '_' && c != '~')
      return false;
  return true;
}

struct KnownOrigin {
  std::string origin;  // "scheme://authority" as the URL spells it
  bool kept = false;   // the parser gives it back unchanged: the parts below may stand in for it
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

// Per thread, so no lock: the few origins met last, the newest first.
constexpr std::size_t origins_kept = 4;
thread_local std::array<std::optional<KnownOrigin>, origins_kept> known_origins;

const KnownOrigin* known_origin(std::string_view origin) {
  for (const auto& known : known_origins)
    if (known && known->origin == origin) return known->kept ? &*known : nullptr;
  std::string probe(origin);
  probe += '/';
  auto parsed = parse_hop_url_fully(probe, nullptr);
  KnownOrigin known{std::string(origin), parsed && parsed->text == probe, {}, {}, 0};
  if (known.kept) {
    known.scheme = std::move(parsed->scheme);
    known.host = std::move(parsed->host);
    known.port = parsed->port;
  }
  std::move_backward(known_origins.begin(), known_origins.end() - 1, known_origins.end());
  known_origins.front() = std::move(known);
  return known_origins.front()->kept ? &*known_origins.front() : nullptr;
}

}  // namespace

std::expected<HopUrl, std::string> parse_hop_url(const std::string& text, const std::string* base) {
  if (!base) {
    const std::size_t scheme_end = text.find("://");
    const std::size_t rest = scheme_end == std::string::npos ? std::string::npos : text.find('/', scheme_end + 3);
    if (rest != std::string::npos && rest > scheme_end + 3) {
      std::string_view origin(text.data(), rest);
      if (scheme_end > 0 && is_plain_origin(origin, scheme_end) && is_plain_rest(std::string_view(text).substr(rest))) {
        if (const KnownOrigin* known = known_origin(origin)) return HopUrl{text, known->scheme, known->host, known->port};
      }
    }
  }
  return parse_hop_url_fully(text, base);
}

bool is_web_scheme(std::string_view scheme) noexcept { return scheme == "http" || scheme == "https"; }

bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  // A dotted IPv4 address has 15 characters at most: a longer name is none, and a shorter one is
  // terminated in room on the stack rather than copied to the heap.
  std::array<char, 16> text{};
  if (host.size() >= text.size()) return false;
  std::copy(host.begin(), host.end(), text.begin());
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, text.data(), buf.data()) == 1;
}

}  // namespace engine::helper::tls
