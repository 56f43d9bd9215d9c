// The URL of one hop, parsed with curl's URL API (the same parser curl itself applies when it
// connects, so what the redirect and origin rules see is what goes on the wire).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace engine::helper::tls {

struct HopUrl {
  std::string text;    // normalised by the parser
  std::string scheme;  // lower case
  std::string host;    // IPv6 literals in brackets
  std::uint16_t port = 0;  // the scheme's default when the URL names none

  // "scheme://host:port", host in lower case: what decides whether two hops share an origin.
  std::string origin() const;
  // What failure texts and log lines show of it (no query, fragment or credentials).
  std::string without_query() const;
};

// Parses `text`, or resolves it against `base` when one is given (a redirect's location). The
// error is curl's text for the fault, "malformed URL" for an embedded NUL, "URL has no host".
std::expected<HopUrl, std::string> parse_hop_url(const std::string& text, const std::string* base = nullptr);
// The same, always through the parser (`parse_hop_url` skips it for a plain URL of an origin it
// has parsed before, with the same result).
std::expected<HopUrl, std::string> parse_hop_url_fully(const std::string& text, const std::string* base = nullptr);

// The only schemes a hop may use.
bool is_web_scheme(std::string_view scheme) noexcept;

// An IPv4 literal or a bracketed IPv6 literal: never handed to the resolver.
bool is_ip_literal(std::string_view host);

}  // namespace engine::helper::tls
