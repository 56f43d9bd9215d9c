/*
 * Reads the machine's proxy settings and decides, for a target URL, which proxy to use.
 * Environment values and platform texts both pass through add_proxy, which parses the address and
 * stores a ProxyScheme under the URL scheme it serves. system_proxy_map picks one of the two
 * sources, and route_for then checks a target against NoProxy before looking up its scheme in that
 * map. The one piece of shared mutable state is the platform source, which sits behind a mutex;
 * the hook works on its own copies of the map and the exclusion list.
 */
#include "engine/api/proxy/proxy.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <expected>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "engine/log/log.h"
#include "engine/runtime/fault.h"
#include "engine/util/base64.h"
#include "engine/util/text/ascii.h"

namespace engine::api::proxy {
namespace {

namespace tls = helper::tls;

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Strips control bytes below 0x20 as well as blanks, at the ends only. The result is a view into
// the caller's buffer, so it must not outlive that buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(static_cast<unsigned char>(s.front())) || static_cast<unsigned char>(s.front()) < 0x20))
    s.remove_prefix(1);
  while (!s.empty() && (is_blank(static_cast<unsigned char>(s.back())) || static_cast<unsigned char>(s.back()) < 0x20))
    s.remove_suffix(1);
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes, and 0xE2 >> 4 is 14,
    // so three. A stray continuation byte such as 0x80 gives 0 and is rejected.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Percent-decoding; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view s) {
  // All escapes are decoded before any UTF-8 check, because one character can span several of
  // them: "%C3%A9" is a single two-byte sequence.
  std::string bytes;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape counts only with two hex digits after the percent sign; "%zz" or a trailing "%4"
    // is copied through as it stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      unsigned v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      bytes += static_cast<char>(v);
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n != 0 && i + n <= bytes.size() && valid_utf8(std::string_view(bytes).substr(i, n))) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte lets the loop pick up the next good sequence: the bytes FF 61 become
      // U+FFFD followed by "a".
      ++i;
    }
  }
  return out;
}

// Bytes from 0x80 up pass, so a non-ASCII host name is accepted and kept as its raw bytes.
bool valid_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The user, password and userinfo are still percent-encoded here. An absent password ("user@host")
// differs from an empty one ("user:@host"), and add_proxy depends on that difference.
struct ParsedProxyUrl {
  ProxyKind kind;
  std::string authority;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string userinfo;
};

// An absolute http or https URL; the error says why not.
std::expected<ParsedProxyUrl, std::string> parse_proxy_url(std::string_view text) {
  text = trim(text);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::unexpected("relative URL without a base");
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected("relative URL without a base");
  std::string scheme = util::text::ascii_lower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::unexpected("unknown proxy scheme");
  std::string_view rest = text.substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  ParsedProxyUrl out{scheme == "http" ? ProxyKind::Http : ProxyKind::Https, {}, {}, {}, {}};
  // The last "@" ends the userinfo, so a raw "@" in a password survives: "u:p@ss@host" gives the
  // password "p@ss" and the host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::size_t sep = info.find(':');
    out.user = std::string(info.substr(0, sep));
    if (sep != std::string_view::npos) out.password = std::string(info.substr(sep + 1));
    out.userinfo = std::string(info);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    // The brackets stay in the host, since the authority needs them to keep the address apart from
    // the port; only the copy for inet_pton loses them.
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port = after.substr(1);
    }
    std::string inner(host.substr(1, host.size() - 2));
    unsigned char buf[16];
    if (inet_pton(AF_INET6, inner.c_str(), buf) != 1) return std::unexpected("invalid IPv6 address");
  } else {
    // An IPv6 address without brackets is split at its first colon and so fails: "fe80::1" yields
    // the port ":1", which is no number.
    if (auto c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    if (host.empty()) return std::unexpected("empty host");
    for (char c : host)
      if (!valid_host_char(c)) return std::unexpected("invalid domain character");
  }
  std::string auth = util::text::ascii_lower(host);
  // An empty port, as in "host:", counts as no port.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::unexpected("invalid port number");
    bool default_port = (out.kind == ProxyKind::Http && value == 80) || (out.kind == ProxyKind::Https && value == 443);
    if (!default_port) auth += fmt::format(":{}", value);
  }
  out.authority = std::move(auth);
  return out;
}

// Guards the pointer in source_slot; take it before each access to the slot.
std::mutex source_mutex;
std::shared_ptr<PlatformProxySource>& source_slot() {
  static std::shared_ptr<PlatformProxySource> source;
  return source;
}

// The pointer is copied under the lock and called after the lock is released. The copy keeps the
// source alive if another thread replaces it meanwhile, and a slow proxy_text does not block
// set_platform_proxy_source.
std::optional<std::string> platform_text() {
  std::shared_ptr<PlatformProxySource> source;
  {
    std::lock_guard lock(source_mutex);
    source = source_slot();
  }
  if (!source) return std::nullopt;  // Linux: no platform proxy settings
  try {
    return source->proxy_text();
  } catch (...) {
    return std::nullopt;
  }
}

// Keeps empty parts and returns at least one: "a;;b" gives three parts, and an empty text gives
// one empty part. The parts are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string quoted(std::string_view key) {
  std::string out = "\"";
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The host of an absolute URL, without brackets, lower case; the scheme in `scheme`.
std::optional<std::string> target_host(std::string_view url, std::string& scheme) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  scheme = util::text::ascii_lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are removed so that NoProxy::matches can parse the address: in "[::1]:443" the
    // closing bracket is at 4, and the three characters from 1 are "::1".
    return util::text::ascii_lower(authority.substr(1, close - 1));
  }
  return util::text::ascii_lower(authority.substr(0, authority.find(':')));
}

// An address with its prefix length in bits. An IPv4 address fills only the first four bytes, so
// the family must be compared before the bytes are.
struct Network {
  int family = 0;
  unsigned char bytes[16] = {};
  int prefix = 0;
};

// Reads both networks and plain addresses; without a slash the prefix covers the whole address, so
// such an entry matches only itself.
std::optional<Network> parse_network(std::string_view text) {
  Network n;
  std::string addr(text.substr(0, text.find('/')));
  if (inet_pton(AF_INET, addr.c_str(), n.bytes) == 1) {
    n.family = AF_INET;
    n.prefix = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), n.bytes) == 1) {
    n.family = AF_INET6;
    n.prefix = 128;
  } else {
    return std::nullopt;
  }
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    int p = -1;
    auto bits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), p);
    if (ec != std::errc() || end != bits.data() + bits.size() || p < 0 || p > n.prefix) return std::nullopt;
    n.prefix = p;
  }
  return n;
}

bool in_network(const Network& net, const Network& ip) {
  if (net.family != ip.family) return false;
  int full = net.prefix / 8;
  if (std::memcmp(net.bytes, ip.bytes, static_cast<std::size_t>(full)) != 0) return false;
  int rest = net.prefix % 8;
  // This return also keeps the index below in range: a /128 has 16 full bytes, and bytes[16] does
  // not exist.
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

}  // namespace

// Sets both forms together, because transport_url tests only credentials_ before it uses
// userinfo_.
void ProxyScheme::set_credentials(std::string header_value, std::string userinfo) {
  credentials_ = std::move(header_value);
  userinfo_ = std::move(userinfo);
}

std::string ProxyScheme::display() const {
  return (kind_ == ProxyKind::Http ? "http://" : "https://") + authority_;
}

std::string ProxyScheme::transport_url() const {
  std::string scheme = kind_ == ProxyKind::Http ? "http://" : "https://";
  if (!credentials_) return scheme + authority_;
  return scheme + userinfo_ + "@" + authority_;
}

std::optional<std::string> scheme_prefix(std::string_view address) {
  std::size_t at = address.find("://");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view scheme = address.substr(0, at);
  if (scheme.find_first_of(":/") != std::string_view::npos) return std::nullopt;
  return std::string(scheme);
}

std::string proxy_basic_auth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + password.size() + 1);
  plain.append(user).append(":").append(password);
  std::string value = "Basic " + util::base64_encode(plain);
  if (!tls::is_valid_header_value(value)) fault("base64 is always valid HeaderValue");
  return value;
}

// Leaves the map untouched on failure. On success it replaces an existing entry, so for the same
// key the last usable address wins.
bool add_proxy(ProxyMap& map, std::string key, std::string_view address) {
  if (trim(address).empty()) return false;
  auto parsed = parse_proxy_url(address);
  if (!parsed) {
    return false;
  }
  ProxyScheme scheme(parsed->kind, std::move(parsed->authority));
  if (parsed->user && parsed->password) {
    // The header needs the decoded text, while the URL for the transport keeps the encoded one:
    // "p%40" is "p@" in the header and stays "p%40" in userinfo. A user without a password sets no
    // credentials.
    scheme.set_credentials(proxy_basic_auth(percent_decode_lossy(*parsed->user), percent_decode_lossy(*parsed->password)),
                           std::move(parsed->userinfo));
  }
  map.insert_or_assign(std::move(key), std::move(scheme));
  return true;
}

bool insert_from_env(ProxyMap& map, std::string key, const char* name) {
  const char* value = std::getenv(name);
  if (!value || !valid_utf8(value)) return false;
  return add_proxy(map, std::move(key), value);
}

ProxyMap env_proxy_map() {
  ProxyMap map;
  // CGI servers pass request headers as HTTP_ variables, so HTTP_PROXY could hold a request's
  // "Proxy" header. Neither spelling of the variable is read in that case.
  if (std::getenv("REQUEST_METHOD")) {
    if (std::getenv("HTTP_PROXY")) LOG_WARN(log_target, "HTTP_PROXY environment variable ignored in CGI");
  } else if (!insert_from_env(map, "http", "HTTP_PROXY")) {
    insert_from_env(map, "http", "http_proxy");
  }
  if (!insert_from_env(map, "https", "HTTPS_PROXY")) insert_from_env(map, "https", "https_proxy");
  // These calls overwrite what the variables above stored: with HTTPS_PROXY and a usable ALL_PROXY
  // both set, the "https" entry comes from ALL_PROXY. The lower-case spelling is tried only when
  // the upper-case one is unusable.
  bool http_all = insert_from_env(map, "http", "ALL_PROXY");
  bool https_all = http_all && insert_from_env(map, "https", "ALL_PROXY");
  if (!http_all || !https_all) {
    insert_from_env(map, "http", "all_proxy");
    insert_from_env(map, "https", "all_proxy");
  }
  return map;
}

ProxyMap parse_platform_proxy_text(std::string_view text) {
  ProxyMap map;
  if (text.find('=') != std::string_view::npos) {
    for (std::string_view piece : split(text, ';')) {
      auto parts = split(piece, '=');
      // One malformed piece discards the whole text, including pieces already added. An address
      // that add_proxy refuses only leaves out its own entry.
      if (parts.size() != 2) return ProxyMap{};
      std::string address = scheme_prefix(parts[1]) ? std::string(parts[1]) : "http://" + std::string(parts[1]);
      add_proxy(map, std::string(parts[0]), address);
    }
    return map;
  }
  if (auto scheme = scheme_prefix(text)) {
    add_proxy(map, *scheme, text);
  } else {
    add_proxy(map, "http", "http://" + std::string(text));
    add_proxy(map, "https", "http://" + std::string(text));
  }
  return map;
}

std::optional<std::string> registry_proxy_text(std::optional<std::uint32_t> proxy_enable,
                                               std::optional<std::string> proxy_server) {
  if (!proxy_enable || *proxy_enable != 1 || !proxy_server) return std::nullopt;
  return proxy_server;
}

// Builds the form that parse_platform_proxy_text reads, such as "http=p:8080;https=q:8443". A
// protocol that is off or has no host is left out, and so is a missing port.
std::optional<std::string> dynamic_store_proxy_text(const DynamicStoreProxies& p) {
  auto entry = [](std::string_view name, const std::optional<std::int64_t>& enable, const std::optional<std::string>& host,
                  const std::optional<std::int64_t>& port) -> std::optional<std::string> {
    if (!enable || *enable != 1 || !host) return std::nullopt;
    std::string text = fmt::format("{}={}", name, *host);
    if (port) text += fmt::format(":{}", *port);
    return text;
  };
  auto http = entry("http", p.http_enable, p.http_proxy, p.http_port);
  auto https = entry("https", p.https_enable, p.https_proxy, p.https_port);
  if (http && https) return *http + ";" + *https;
  if (http) return http;
  return https;
}

void set_platform_proxy_source(std::shared_ptr<PlatformProxySource> source) {
  std::lock_guard lock(source_mutex);
  // Releasing the old source can run its destructor while the lock is held, so that destructor
  // must not call back into this function.
  source_slot() = std::move(source);
}

ProxyMap system_proxy_map() {
  std::optional<std::string> platform = platform_text();
  ProxyMap env = env_proxy_map();
  // The two sources are not merged: if the environment gives only an "http" proxy, a platform
  // proxy for "https" is not used.
  if (!env.empty()) return env;
  if (platform) return parse_platform_proxy_text(*platform);
  return {};
}

std::string describe_proxy_map(const ProxyMap& map) {
  std::string out = "{";
  bool first = true;
  // The entries come in the unordered map's order, which is unspecified, so don't rely on the text
  // being the same for equal maps.
  for (const auto& [key, scheme] : map) {
    if (!first) out += ", ";
    first = false;
    out += quoted(key) + ": " + scheme.display();
  }
  return out + "}";
}

NoProxy NoProxy::from_env() {
  const char* list = std::getenv("NO_PROXY");
  // An empty NO_PROXY counts as unset and lets "no_proxy" apply.
  if (!list || !*list) list = std::getenv("no_proxy");
  return parse(list ? list : "");
}

NoProxy NoProxy::parse(std::string_view list) {
  NoProxy out;
  for (std::string_view item : split(list, ',')) {
    item = trim(item);
    if (item.empty()) continue;
    if (item == "*") {
      out.all_ = true;
      continue;
    }
    if (item.starts_with('[') && item.ends_with(']')) item = item.substr(1, item.size() - 2);
    // Parsing here only sorts the item into the right list; the text is stored and parsed again on
    // each match.
    if (parse_network(item)) {
      out.networks_.emplace_back(item);
      continue;
    }
    if (item.starts_with('.')) item.remove_prefix(1);
    out.domains_.push_back(util::text::ascii_lower(item));
  }
  return out;
}

// Expects a host without brackets or port, as target_host returns it. An IP address is compared
// with the networks only and never reaches the domain list.
bool NoProxy::matches(std::string_view host_view) const {
  if (all_) return true;
  std::string host = util::text::ascii_lower(host_view);
  if (auto ip = parse_network(host)) {
    for (const auto& n : networks_)
      if (auto net = parse_network(n); net && in_network(*net, *ip)) return true;
    return false;
  }
  // A fully qualified name may end in a dot; without it "example.com." equals the entry
  // "example.com".
  if (host.ends_with('.')) host.pop_back();
  for (const auto& d : domains_) {
    if (host == d) return true;
    // The character before the suffix must be a dot, so "example.com" covers "api.example.com" but
    // not "myexample.com".
    if (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<tls::ProxyRoute> route_for(const ProxyMap& map, const NoProxy& no_proxy, std::string_view target_url) {
  std::string scheme;
  auto host = target_host(target_url, scheme);
  if (!host) return std::nullopt;
  if (no_proxy.matches(*host)) return std::nullopt;
  auto it = map.find(scheme);
  if (it == map.end()) return std::nullopt;
  return tls::ProxyRoute{it->second.transport_url()};
}

tls::ProxyHook make_system_proxy_hook() {
  ProxyMap map = system_proxy_map();
  if (map.empty()) return {};
  NoProxy no_proxy = NoProxy::from_env();
  // The hook owns both copies, so later changes to the environment or the platform source don't
  // affect it; make a new hook to pick them up.
  return [map = std::move(map), no_proxy = std::move(no_proxy)](std::string_view target) {
    return route_for(map, no_proxy, target);
  };
}

tls::TransportClientPtr detect_system_proxy(const tls::ClientTlsOptions& options,
                                            const std::function<void(tls::TransportBuilder&)>& adjust) {
  ProxyMap map = system_proxy_map();
  // The map is used only for this log line; the client below is built from `options` and `adjust`.
  if (!map.empty()) LOG_INFO("engine::helper::tls", "detect system proxy: {}", describe_proxy_map(map));
  tls::TransportBuilder builder = tls::build_api_client(options);
  if (adjust) adjust(builder);
  return builder.build();
}

}  // namespace engine::api::proxy
