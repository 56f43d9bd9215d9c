#include "engine/api/request/render.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/util/base64.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "engine/util/text/ascii.h"

namespace engine::api::request {

namespace json = util::json;

namespace {

bool contains_nocase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return util::text::ascii_lower(a) == util::text::ascii_lower(b); });
  return it != text.end();
}

// A header or query parameter whose value a log line never shows: credentials of every kind
// (tokens, passwords, one-time passwords, session ids, cookies, signatures, keys and secrets).
bool secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> words = {"authorization", "cookie", "token",  "password", "secret",
                                                           "signature",     "session", "apikey", "credential"};
  if (is_secret_field_name(name)) return true;
  for (std::string_view word : words)
    if (contains_nocase(name, word)) return true;
  const std::string lower = util::text::ascii_lower(name);
  return lower == "key" || lower.ends_with("-key") || lower.ends_with("_key");
}

// A JSON body member that a log line never shows, beyond the token and password names: a session id.
bool secret_member(std::string_view name) { return contains_nocase(name, "session_id") || contains_nocase(name, "sessionid"); }

void collect_session_members(const json::Value& value, std::unordered_set<std::string>& out) {
  if (value.is_array()) {
    for (const auto& e : value.as_array()) collect_session_members(e, out);
  } else if (value.is_object()) {
    for (const auto& m : value.as_object()) {
      if (secret_member(m.key)) out.insert(m.key);
      collect_session_members(m.value, out);
    }
  }
}

// "name=value&…" with the values of secret names masked.
std::string masked_params(std::string_view params) {
  std::string out;
  for (std::size_t start = 0; start <= params.size();) {
    std::size_t amp = std::min(params.size(), params.find('&', start));
    std::string_view param = params.substr(start, amp - start);
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && secret_name(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(redacted);
    } else {
      out.append(param);
    }
    if (amp == params.size()) break;
    out += '&';
    start = amp + 1;
  }
  return out;
}

// The URL as a log line may show it: no user and password, and the values of secret query
// parameters masked.
std::string loggable_url(std::string_view url) {
  std::string out;
  std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    std::size_t authority = scheme + 3;
    std::size_t end = std::min(url.size(), url.find_first_of("/?#", authority));
    std::size_t at = url.substr(0, end).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      out.append(url.substr(0, authority));
      url.remove_prefix(at + 1);
    }
  }
  // A fragment never travels, but one can hold a token all the same: masked like the query.
  std::size_t fragment = std::min(url.size(), url.find('#'));
  std::size_t query = std::min(fragment, url.find('?'));
  out.append(url.substr(0, query));
  if (query < fragment) out += '?' + masked_params(url.substr(query + 1, fragment - query - 1));
  if (fragment < url.size()) out += '#' + masked_params(url.substr(fragment + 1));
  return out;
}

template <class Headers>
std::string header_debug(const Headers& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ", ";
    first = false;
    json::append_quoted(out, name);
    out += ": ";
    if (secret_name(name)) json::append_quoted(out, redacted);
    else json::append_quoted(out, utf8_lossy(value));
  }
  return out + "}";
}

void write_indented(std::string& out, const json::Value& v, int depth) {
  auto indent = [&](int d) { out.append(static_cast<std::size_t>(d) * 2, ' '); };
  switch (v.kind()) {
    case json::Kind::array: {
      const auto& items = v.as_array();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < items.size(); ++i) {
        indent(depth + 1);
        write_indented(out, items[i], depth + 1);
        out += i + 1 < items.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += ']';
      return;
    }
    case json::Kind::object: {
      const auto& members = v.as_object();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      for (std::size_t i = 0; i < members.size(); ++i) {
        indent(depth + 1);
        json::append_quoted(out, members[i].key);
        out += ": ";
        write_indented(out, members[i].value, depth + 1);
        out += i + 1 < members.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += '}';
      return;
    }
    default:
      out += json::to_text(v);
  }
}

}  // namespace

std::unordered_set<std::string> encrypted_field_names(std::string_view header_value) {
  std::unordered_set<std::string> names;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = header_value.find(',', start);
    std::string_view piece = header_value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    names.emplace(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

std::string render_request(const helper::tls::Request& request) {
  std::string out = fmt::format("{}:{} (headers: {})", helper::tls::method_text(request.method), loggable_url(request.url),
                                header_debug(request.headers));
  if (request.body) {
    std::string body;
    if (auto parsed = json::parse(*request.body)) {
      std::unordered_set<std::string> extra;
      if (const std::string* marked = request.headers.find("x-encrypted")) extra = encrypted_field_names(*marked);
      collect_session_members(*parsed, extra);
      body = json::to_text(redact_for_log(*parsed, extra));
    } else if (const std::string* type = request.headers.find("content-type");
               type != nullptr && util::text::ascii_lower(*type).starts_with("application/x-www-form-urlencoded")) {
      body = utf8_lossy(masked_params(*request.body));
    } else {
      body = utf8_lossy(*request.body);
    }
    out += fmt::format(" (body: {})", body);
  }
  return out;
}

std::string render_response(std::string_view url, std::uint16_t status,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string_view reason = reason_phrase(status);
  return fmt::format("{}:{} {} (headers: {})", loggable_url(url), status,
                     reason.empty() ? std::string_view("<unknown status code>") : reason, header_debug(headers));
}

std::string render_json(const json::Value& value) {
  std::string out;
  write_indented(out, value, 0);
  return out;
}

std::string render_payload(std::string_view bytes) { return util::base64_encode(bytes); }

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      static constexpr std::uint32_t min_of[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= min_of[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace engine::api::request
