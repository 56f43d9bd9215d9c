/*
 * Turns the endpoint setting into a checked `CrashEndpoint` and an event into the envelope that is
 * posted to it. Parsing runs from left to right, scheme, key, host, port, project id, and stops at
 * the first part that does not fit, with an error text that never quotes the input.
 * `make_crash_envelope` relies on that work: it takes the URL and the key from the endpoint
 * without checking them again. Nothing here keeps state or does any input or output, so the
 * functions can be called from any thread.
 */
#include "engine/integrations/crash_transport.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/app/app_info.h"
#include "engine/log/line_format.h"

namespace engine::integrations {
namespace {

// True for empty text, so the caller has to check the length as well.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Unlike `is_lower_hex`, rejects empty text, which is how a missing project id or an empty port is
// caught.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "localhost", "[::1]" or an IPv4 literal 127.x.y.z (not a name that merely begins with "127.").
bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const auto part = host.substr(0, dot);
    // Starts out of range, and `from_chars` leaves it untouched when it finds no digits, so a part
    // that was not read can never pass as a number.
    unsigned value = 256;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || part.size() > 3 || r.ptr != part.data() + part.size() || value > 255) return false;
    ++parts;
    host.remove_prefix(dot == std::string_view::npos ? host.size() : dot + 1);
    // Rejects a trailing dot: "127.0.0.1." would otherwise end the loop with four good parts.
    if (dot != std::string_view::npos && host.empty()) return false;
  }
  // Short forms fail here: "127.1" has only two parts.
  return parts == 4;
}

// A name may not contain a colon, so an IPv6 address has to be written in brackets. For a
// bracketed host only the brackets and a non-empty content are checked.
bool is_host_text(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

}  // namespace

std::string CrashEndpoint::report_url() const {
  std::string url = scheme + "://" + host;
  // Port 0 stands for the scheme's default and is left out. Port 8443, path "/p" and project 42
  // give ":8443/p/api/42/reports" after the host.
  if (port != 0) url += fmt::format(":{}", port);
  return url + path + "/api/" + project_id + "/reports";
}

std::expected<CrashEndpoint, std::string> parse_crash_endpoint(std::string_view text) {
  CrashEndpoint e;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected("no scheme");
  e.scheme = std::string(text.substr(0, scheme_end));
  if (e.scheme != "https" && e.scheme != "http") return std::unexpected("scheme is neither https nor http");
  auto rest = text.substr(scheme_end + 3);

  const auto at = rest.find('@');
  const auto first_slash = rest.find('/');
  // An '@' after the first slash belongs to the path, so it does not mark a key.
  if (at == std::string_view::npos || (first_slash != std::string_view::npos && first_slash < at))
    return std::unexpected("no public key");
  e.public_key = std::string(rest.substr(0, at));
  if (e.public_key.size() != 32 || !is_lower_hex(e.public_key))
    return std::unexpected("public key is not 32 lower-case hexadecimal digits");
  rest.remove_prefix(at + 1);

  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::unexpected("no project id");
  auto authority = rest.substr(0, slash);
  auto path = rest.substr(slash);  // "/…/<project>"

  // host, [v6]:port or name:port
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad host");
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::unexpected("bad host");
      port_text = authority.substr(close + 2);
    }
    authority = authority.substr(0, close + 1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port_text = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
  }
  if (!is_host_text(authority)) return std::unexpected("bad host");
  e.host = std::string(authority);
  // The size comparison catches a colon with nothing behind it: "localhost:" leaves `port_text`
  // empty but has shortened `authority`, so it is a bad port and not the default one.
  if (!port_text.empty() || authority.size() != rest.substr(0, slash).size()) {
    unsigned value = 0;
    const auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Each test covers a different case: `is_digits` refuses "80x", where `from_chars` would stop
    // at the 'x' and report success, `r.ec` catches overflow, and 0 is refused because the field
    // uses it for "no port given".
    if (!is_digits(port_text) || r.ec != std::errc() || value == 0 || value > 65535)
      return std::unexpected("bad port");
    e.port = static_cast<std::uint16_t>(value);
  }
  if (e.scheme == "http" && !is_loopback(e.host)) return std::unexpected("plain http is for loopback hosts only");

  // `path` begins with a slash, so one is always found. "/prefix/42" splits into "/prefix" and
  // "42", and "/42" into an empty path and "42".
  const auto last = path.rfind('/');
  e.project_id = std::string(path.substr(last + 1));
  if (!is_digits(e.project_id)) return std::unexpected("project id is not a number");
  e.path = std::string(path.substr(0, last));
  // A query or fragment mark here would swallow the "/api/…" part that `report_url` appends. After
  // the last slash the digit check has already ruled them out.
  if (e.path.find_first_of("?#") != std::string::npos) return std::unexpected("bad path");
  return e;
}

CrashEnvelope make_crash_envelope(const CrashEndpoint& endpoint, const CrashEvent& event, WallTime sent_at) {
  CrashEnvelope envelope;
  envelope.event_id = event.event_id;
  envelope.url = endpoint.report_url();
  // Serialized first because the item header, which precedes it in the body, states its length in
  // bytes. The newline after the payload is not counted.
  const auto payload = event_json(event);
  envelope.body = fmt::format("{{\"event_id\":\"{}\",\"sent_at\":\"{}\"}}\n{{\"type\":\"event\",\"length\":{}}}\n{}\n",
                              event.event_id, engine::log::format_rfc3339(sent_at, 0), payload.size(), payload);
  envelope.headers = {
      {"content-type", "application/x-ndjson"},
      {"x-report-key", endpoint.public_key},
      {"x-report-client", std::string(engine::app::engine_name_version_init())},
  };
  return envelope;
}

}  // namespace engine::integrations
