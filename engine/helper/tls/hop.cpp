#include "engine/helper/tls/hop_impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "engine/helper/tls/multi_impl.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/util/text/ascii.h"

namespace engine::helper::tls {

namespace {

// Headers an answer's head usually has at most.
constexpr std::size_t head_headers_expected = 16;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The easy handle's callbacks run inside curl: no exception may unwind through its C frames.

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) noexcept {
  auto* hop = static_cast<Hop*>(userp);
  std::size_t n = size * count;
  if (hop->response.body.size() + n > hop->cap) {
    hop->too_large = true;
    return 0;  // aborts the transfer
  }
  try {
    std::string& body = hop->response.body;
    // A body that comes in pieces gets the room of its announced length (within the cap) with the
    // first one rather than growing piece by piece. A coded body announces its coded length, which
    // is still a first step. Only the length a usual answer takes is believed up front: a peer that
    // announces more than it sends cannot make every transfer hold that much.
    constexpr std::uint64_t believed_length = std::uint64_t{4} << 20;
    curl_off_t announced = -1;
    if (body.empty() && curl_easy_getinfo(hop->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) > n)
      body.reserve(static_cast<std::size_t>(
          std::min({static_cast<std::uint64_t>(announced), static_cast<std::uint64_t>(hop->cap), believed_length})));
    body.append(data, n);
  } catch (...) {
    hop->callback_failed = true;
    return 0;
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) noexcept {
  auto* hop = static_cast<Hop*>(userp);
  std::size_t n = size * count;
  if (hop->response.status == 0) MC_STAGE(first_byte);
  try {
    read_head_line(hop->response, std::string_view(data, n));
    return n;
  } catch (...) {
    hop->callback_failed = true;
    return 0;  // aborts the transfer
  }
}

// Called each time curl is about to send the request on a connection, new or reused.
int on_send(void* userp, char*, char*, int, int) noexcept {
  auto* hop = static_cast<Hop*>(userp);
  MC_STAGE(request_sent);
  if (++hop->sends == 1) return CURL_PREREQFUNC_OK;
  hop->resend_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

TransferEnd Hop::end(const HopOutcome& outcome) const {
  return TransferEnd{.code = outcome.code,
                     .verify_result = outcome.verify_result,
                     .detail = error[0] != '\0' ? std::string_view(error.data()) : std::string_view(),
                     .too_large = too_large,
                     .callback_failed = callback_failed,
                     .resend_refused = resend_refused,
                     .cap = cap};
}

std::chrono::milliseconds transfer_limit(std::optional<std::chrono::nanoseconds> left) {
  if (!left) return std::chrono::milliseconds(0);
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(*left), std::chrono::milliseconds(1));
}

std::string resolve_entry(const HopUrl& url, const std::vector<IpAddressText>& addresses) {
  std::string entry = fmt::format("{}:{}:", url.host, url.port);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string& a = addresses[i];
    if (i) entry += ',';
    entry += a.find(':') != std::string::npos && !a.starts_with('[') ? "[" + a + "]" : a;
  }
  return entry;
}

bool sends_body(Method method, bool has_body) noexcept {
  return method != Method::Get && (has_body || method != Method::Delete);
}

namespace {

// Calls `line(name, separator, value)` with the pieces of each header line of `headers` as curl
// takes it (see `header_lines`); `passes(name, value)` says whether an entry goes on the wire.
template <class Passes, class Line>
void for_each_header_line(const HeaderMap& headers, bool accept_encoding, bool body, Passes&& passes, Line&& line) {
  if (accept_encoding) {
    const std::string* theirs = headers.find("accept-encoding");
    if (!theirs || !passes(std::string_view("accept-encoding"), std::string_view(*theirs)))
      line(std::string_view("Accept-Encoding: "), std::string_view(), std::string_view(accepted_encodings));
  }
  bool has_content_type = false;
  for (const auto& [name, value] : headers) {
    if (!passes(std::string_view(name), std::string_view(value))) continue;
    if (name == "content-type") has_content_type = true;
    if (value.empty())
      line(std::string_view(name), std::string_view(";"), std::string_view());
    else
      line(std::string_view(name), std::string_view(": "), std::string_view(value));
  }
  // No "Expect: 100-continue" round trip, and no form content type that the caller did not ask for.
  // curl adds either only to a request with a body; without one the lines would only lengthen the
  // list curl searches for every header it might add itself.
  if (!body) return;
  line(std::string_view("Expect:"), std::string_view(), std::string_view());
  if (!has_content_type) line(std::string_view("Content-Type:"), std::string_view(), std::string_view());
}

// Names and values were checked when they entered the map; a line break never gets here.
bool passes_checks(std::string_view name, std::string_view value) noexcept {
  return is_valid_header_name(name) && is_valid_header_value(value);
}

}  // namespace

std::vector<std::string> header_lines(const HeaderMap& headers, bool accept_encoding, bool body) {
  std::vector<std::string> lines;
  lines.reserve(headers.size() + 3);
  for_each_header_line(headers, accept_encoding, body, &passes_checks, [&](std::string_view name, std::string_view separator, std::string_view value) {
    std::string& line = lines.emplace_back();
    line.reserve(name.size() + separator.size() + value.size());
    line.append(name).append(separator).append(value);
  });
  return lines;
}

namespace {

// A name curl never looks for in the header list: its line may follow another in one node.
bool joinable_name(std::string_view name) noexcept {
  return name.size() > 2 && (name[0] == 'x' || name[0] == 'X') && name[1] == '-';
}

}  // namespace

void HeaderList::set(const HeaderMap& headers, bool accept_encoding, bool body) {
  // Room for every line at its longest (a map line joined after another takes one byte more than
  // alone; our own lines take their text and an end), so the lines are written through a pointer
  // into text that never grows on the way.
  constexpr std::size_t own_lines_room = std::string_view("Accept-Encoding: ").size() +
                                         std::string_view(accepted_encodings).size() + 1 +
                                         std::string_view("Expect:").size() + 1 + std::string_view("Content-Type:").size() + 1;
  std::size_t room = own_lines_room;
  for (const auto& [name, value] : headers) room += name.size() + value.size() + 4;
  text_.resize(room);
  char* const out = text_.data();
  std::size_t used = 0;
  const auto put = [&](std::string_view piece) {
    if (piece.empty()) return;  // an empty view may have no data pointer for memcpy
    std::memcpy(out + used, piece.data(), piece.size());
    used += piece.size();
  };
  nodes_.clear();
  nodes_.reserve(headers.size() + 3);
  bool joining = false;  // the last node is a run of "x-" lines that the next one may join
  // The nodes first hold the offsets of their lines; they point at the text once it is written.
  for_each_header_line(headers, accept_encoding, body, &passes_checks, [&](std::string_view name, std::string_view separator, std::string_view value) {
    const bool joinable = !separator.empty() && joinable_name(name);  // our own lines stand alone
    const bool joined = joinable && joining;
    if (joined) {
      out[used - 1] = '\r';  // the node's end becomes the line break
      out[used++] = '\n';
      if (value.empty()) separator = ":";
    } else {
      nodes_.push_back(curl_slist{reinterpret_cast<char*>(used), nullptr});
    }
    // A "name;" node ends its run: a line after it would hide its semicolon from curl.
    joining = joinable && (joined || !value.empty());
    put(name);
    put(separator);
    put(value);
    out[used++] = '\0';
  });
  text_.resize(used);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    curl_slist& node = nodes_[i];
    node.data = text_.data() + reinterpret_cast<std::size_t>(node.data);
    node.next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
  }
}

void read_head_line(Response& response, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx answer): start over, with room for a usual head
    // so the list does not grow step by step.
    response.headers.clear();
    response.headers.reserve(head_headers_expected);
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trim(rest);
    std::size_t sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    response.status = static_cast<std::uint16_t>(std::strtoul(std::string(code).c_str(), nullptr, 10));
    response.reason = sp == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp + 1)));
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  response.headers.emplace_back(util::text::ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

namespace {
constexpr long upload_buffer_bytes = 16 * 1024;
}  // namespace

void set_fixed_options(MultiState& state, CURL* e) {
  const TransportSettings& settings = state.settings();
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Every new connection makes a full handshake, as it did when each transfer had a handle of its
  // own: a handle kept for the next transfer would otherwise resume its earlier TLS session and
  // skip the certificate checks (the verify hook's pins included).
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &MultiState::on_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &MultiState::on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &state);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &MultiState::on_close_socket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &state);
  // Also what curl decodes; the request's header list carries the line itself (see `header_lines`).
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, accepted_encodings);
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.max_body_bytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_send);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
  // curl copies a TLS request's head into an upload buffer before sending it, allocated for each
  // transfer and freed after it. At its default 64 KB every request's free makes the allocator merge
  // all of its small free blocks (it does so for any block that large); at 16 KB, the most one TLS
  // record carries, it is an ordinary allocation. Larger bodies go out in several writes instead.
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, upload_buffer_bytes);
  if (settings.idle_per_host == 0) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
}

namespace {

// Sets a text option that curl copies, unless the handle's last transfer left it at `text` already.
void set_text_option(CURL* e, CURLoption option, OptionText& last, const std::string& text) {
  if (last.known && last.text == text) return;
  last.known = false;  // unknown until curl took it
  if (curl_easy_setopt(e, option, text.c_str()) != CURLE_OK) return;
  last.text.assign(text);
  last.known = true;
}

// Sets the handle's proxy options for a transfer through `proxy`, or straight to the server when it
// is empty; only when the route or the proxy changed.
//
// curl copies the proxy text and the proxy's CA file and folder for every transfer, proxy or not,
// and reads the environment's exclusion list unless it has one. A direct route therefore leaves the
// proxy and the proxy's CA options unset and excludes every host ("*"): like the empty proxy text,
// that keeps curl from taking a proxy of its own from the environment, without those copies. A
// proxied route puts curl's built-in CA file and folder back for the proxy's TLS and drops the
// exclusion list.
void set_route(EasyHandle& h, const std::string& proxy) {
  CURL* e = h.easy;
  if (proxy.empty()) {
    if (h.route == EasyHandle::Route::direct) return;
    h.route = EasyHandle::Route::unknown;
    h.proxy.known = false;
    if (curl_easy_setopt(e, CURLOPT_NOPROXY, "*") != CURLE_OK) {
      // No exclusion list to be had: the empty proxy text switches proxies off as well.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      return;
    }
    curl_easy_setopt(e, CURLOPT_PROXY, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
    h.route = EasyHandle::Route::direct;
    return;
  }
  if (h.route != EasyHandle::Route::proxied) {
    h.route = EasyHandle::Route::unknown;
    h.proxy.known = false;
    char* ca_file = nullptr;
    char* ca_path = nullptr;
    curl_easy_getinfo(e, CURLINFO_CAINFO, &ca_file);
    curl_easy_getinfo(e, CURLINFO_CAPATH, &ca_path);
    curl_easy_setopt(e, CURLOPT_NOPROXY, static_cast<char*>(nullptr));
    // Without them the proxy's certificate fails its check: the transfer fails rather than go
    // through an unchecked proxy.
    if (curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_file) == CURLE_OK &&
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, ca_path) == CURLE_OK)
      h.route = EasyHandle::Route::proxied;
  }
  set_text_option(e, CURLOPT_PROXY, h.proxy, proxy);
}

}  // namespace

bool prepare_transfer(MultiState& state, const Request& request, Hop& hop, std::chrono::milliseconds limit) {
  std::unique_ptr<EasyHandle> handle = state.take_easy();
  if (!handle) return false;
  CURL* e = handle->easy;
  hop.easy = e;
  EasyHandle& h = *(hop.handle = std::move(handle));
  // What changes from transfer to transfer; every option a previous transfer of the handle may
  // have set is set again here (the texts curl copies only when they differ from the last ones).
  set_text_option(e, CURLOPT_URL, h.url, hop.url);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.error.data());
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
  set_route(h, hop.proxy);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // The resolver's addresses go to curl when the transfer starts on the multi driver (`MultiState::add`).

  // Back to a GET without a body first: the method and the body of an earlier transfer go.
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  const char* custom_request = nullptr;
  switch (request.method) {
    case Method::Get:
      break;
    case Method::Post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      break;
    case Method::Put:
    case Method::Delete:
      custom_request = method_text(request.method).data();
      break;
  }
  if (custom_request != h.custom_request) {
    h.custom_request = nullptr;  // unknown until curl took it
    if (curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom_request) == CURLE_OK) h.custom_request = custom_request;
  }
  const bool body = sends_body(request.method, request.body.has_value());
  if (body) {
    hop.body = request.body.value_or(std::string());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.c_str());
  }

  // Through a proxy curl may write a line of its own between its "Accept-Encoding" line and the
  // list; there it writes that line itself.
  h.headers.set(request.headers, hop.proxy.empty(), body);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers.head());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &hop);
  return true;
}

}  // namespace engine::helper::tls
