/*
 * Wraps libcurl's URL parser so that a `Url` holds plain strings and no curl handle. `parse` and
 * `join` load text into a temporary handle, and `UrlAccess::from_handle` reads the normalised text
 * and parts back out. Operations that need curl again rebuild a handle from the stored text, so
 * the original `Url` is never changed.
 */
#include "engine/api/core/url.h"

#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace engine::api::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using Handle = std::unique_ptr<CURLU, UrlDeleter>;

// Without this flag curl refuses schemes it has no support for, and `parse` has to accept any
// scheme.
constexpr unsigned parse_flags = CURLU_NON_SUPPORT_SCHEME;

// The names of parse failures, in the vocabulary callers show to people.
std::string failure_name(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_MALFORMED_INPUT:
      return "RelativeUrlWithoutBase";
    case CURLUE_NO_HOST:
      return "EmptyHost";
    case CURLUE_BAD_PORT_NUMBER:
      return "InvalidPort";
    case CURLUE_BAD_IPV6:
      return "InvalidIpv6Address";
    case CURLUE_BAD_HOSTNAME:
      return "InvalidDomainCharacter";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD:
      return "InvalidLogin";
    case CURLUE_OUT_OF_MEMORY:
      return "OutOfMemory";
    default:
      return curl_url_strerror(code);
  }
}

// Curl allocates the returned text, so it is copied and then released with `curl_free`. An absent
// part reads as empty text; `has_part` is there to tell whether the part exists.
std::string get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

bool has_part(CURLU* h, CURLUPart part) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(h, part, &out, 0);
  if (out) curl_free(out);
  return rc == CURLUE_OK;
}

}  // namespace

struct UrlAccess {
  static std::expected<Url, std::string> from_handle(CURLU* h) {
    Url u;
    u.scheme_ = get_part(h, CURLUPART_SCHEME);
    u.host_ = get_part(h, CURLUPART_HOST);
    if (u.host_.empty()) return std::unexpected(std::string("EmptyHost"));
    // The flag makes curl fill in the scheme's default, so an https URL without a port yields 443.
    // If curl knows no default, the text is empty and the port stays 0.
    std::string port = get_part(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    unsigned value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    u.port_ = static_cast<std::uint16_t>(value);
    u.path_ = get_part(h, CURLUPART_PATH);
    if (u.path_.empty()) u.path_ = "/";
    u.has_query_ = has_part(h, CURLUPART_QUERY);
    u.has_fragment_ = has_part(h, CURLUPART_FRAGMENT);
    u.text_ = get_part(h, CURLUPART_URL);
    return u;
  }
  static Handle handle_of(const Url& u) {
    Handle h(curl_url());
    if (h) curl_url_set(h.get(), CURLUPART_URL, u.text_.c_str(), parse_flags);
    return h;
  }
};

std::expected<Url, std::string> Url::parse(std::string_view text) {
  Handle h(curl_url());
  if (!h) return std::unexpected(std::string("OutOfMemory"));
  std::string copy(text);
  // Curl reads up to the first NUL, so without this check only the front of the text would be
  // parsed and accepted.
  if (copy.find('\0') != std::string::npos) return std::unexpected(std::string("InvalidDomainCharacter"));
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), parse_flags);
  if (rc != CURLUE_OK) return std::unexpected(failure_name(rc));
  return UrlAccess::from_handle(h.get());
}

std::expected<Url, std::string> Url::join(std::string_view reference) const {
  Handle h = UrlAccess::handle_of(*this);
  if (!h) return std::unexpected(std::string("out of memory"));
  std::string copy(reference);
  if (copy.find('\0') != std::string::npos) return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), parse_flags);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  auto joined = UrlAccess::from_handle(h.get());
  if (!joined) return std::unexpected(std::string(curl_url_strerror(CURLUE_NO_HOST)));
  return joined;
}

std::string Url::origin() const {
  bool default_port = (scheme_ == "https" && port_ == 443) || (scheme_ == "http" && port_ == 80);
  return default_port ? scheme_ + "://" + host_ : scheme_ + "://" + host_ + ":" + std::to_string(port_);
}

std::string Url::without_query() const { return origin() + path_; }

// A later `join` replaces whatever follows the last slash: "x" joined to "/v1" gives "/x", but
// joined to "/v1/" gives "/v1/x". Only the path part is set, so a query or fragment stays.
Url Url::with_directory_path() const {
  if (!path_.empty() && path_.back() == '/') return *this;
  Handle h = UrlAccess::handle_of(*this);
  std::string path = path_ + "/";
  curl_url_set(h.get(), CURLUPART_PATH, path.c_str(), 0);
  auto u = UrlAccess::from_handle(h.get());
  return u ? *u : *this;
}

}  // namespace engine::api::http
