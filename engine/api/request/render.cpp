#include "engine/api/request/render.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/util/base64.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace engine::api::request {

namespace json = util::json;

namespace {

bool secret_request_header(std::string_view name) {
  static constexpr std::array<std::string_view, 4> names = {"authorization", "x-authorization", "cookie", "x-api-signature"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool secret_response_header(std::string_view name) { return name == "x-authorization" || name == "set-cookie"; }

template <class Headers, class Secret>
std::string header_debug(const Headers& headers, Secret secret) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : headers) {
    if (!first) out += ", ";
    first = false;
    json::append_quoted(out, name);
    out += ": ";
    if (secret(name)) json::append_quoted(out, redacted);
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
  std::string out = fmt::format("{}:{} (headers: {})", helper::tls::method_text(request.method), request.url,
                                header_debug(request.headers, secret_request_header));
  if (request.body) {
    std::string body;
    if (auto parsed = json::parse(*request.body)) {
      std::unordered_set<std::string> extra;
      if (const std::string* marked = request.headers.find("x-encrypted")) extra = encrypted_field_names(*marked);
      body = json::to_text(redact_for_log(*parsed, extra));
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
  return fmt::format("{}:{} {} (headers: {})", url, status, reason.empty() ? std::string_view("<unknown status code>") : reason,
                     header_debug(headers, secret_response_header));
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
