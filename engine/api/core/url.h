// Absolute http(s) URLs as the API client keeps them: parsed once, held as normalised text with
// their parts. Resolving a reference against a base follows RFC 3986.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace engine::api::http {

class Url {
 public:
  // Parses an absolute URL of any scheme. The error is the name of the parse failure
  // ("RelativeUrlWithoutBase", "EmptyHost", "InvalidPort", "InvalidDomainCharacter", …).
  static std::expected<Url, std::string> parse(std::string_view text);

  // Resolves `reference` against this URL (a relative path joins this URL's path; an absolute URL
  // replaces it). The error is the URL library's description of the failure.
  std::expected<Url, std::string> join(std::string_view reference) const;

  const std::string& text() const noexcept { return text_; }
  const std::string& scheme() const noexcept { return scheme_; }
  const std::string& host() const noexcept { return host_; }  // IPv6 in brackets
  std::uint16_t port() const noexcept { return port_; }        // the effective port
  const std::string& path() const noexcept { return path_; }
  bool has_query() const noexcept { return has_query_; }
  bool has_fragment() const noexcept { return has_fragment_; }
  // scheme "://" host [":" port when not the scheme's default]
  std::string origin() const;
  // The URL without query and fragment (for log lines: a query may carry a token).
  std::string without_query() const;

  // A copy with "/" appended to the path when it does not end with one.
  Url with_directory_path() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  friend struct UrlAccess;
  Url() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string path_;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

}  // namespace engine::api::http
