// The wire records of one HTTP exchange as the transport client sees them: the request the engine
// prepares, the response it gets back, and the failure of an exchange that got no answer. Plain
// data, free of the HTTP library, so every layer above can include it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::helper::tls {

enum class Method : std::uint8_t { Get, Post, Put, Delete };

// "GET", "POST", "PUT", "DELETE".
std::string_view method_text(Method method) noexcept;

// A valid HTTP field name: one or more token characters (RFC 9110).
bool is_valid_header_name(std::string_view name) noexcept;
// A valid HTTP field value: visible ASCII, obs-text (0x80-0xFF), space and horizontal tab; no other
// control character (so never CR, LF or NUL).
bool is_valid_header_value(std::string_view value) noexcept;

// Ordered header map: names are kept in lower case and are unique; the map keeps the order in which
// names were first inserted, and replacing the value of a present name keeps its place. The map does
// not check names or values itself (see `insert_header` of engine/api/http/client.h, which does).
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  HeaderMap() = default;
  // Reserves room for `capacity` entries.
  explicit HeaderMap(std::size_t capacity) { entries_.reserve(capacity); }
  // A copy of `other` with room for `capacity` entries in all (a plain copy has room for its
  // entries only, so the first header a layer adds would move them all).
  HeaderMap(const HeaderMap& other, std::size_t capacity) {
    entries_.reserve(std::max(capacity, other.size()));
    entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
  }
  HeaderMap(const HeaderMap&) = default;
  HeaderMap(HeaderMap&&) noexcept = default;
  HeaderMap& operator=(const HeaderMap&) = default;
  HeaderMap& operator=(HeaderMap&&) noexcept = default;
  // Makes room for `capacity` entries in all, so a layer that is about to add a known number of
  // headers to a request moves the present ones at most once.
  void reserve(std::size_t capacity) { entries_.reserve(capacity); }

  // Inserts the pair, or replaces the value of a present name in place. `name` is lower-cased.
  void insert(std::string_view name, std::string value);
  // Removes the name; false when it was absent.
  bool erase(std::string_view name);
  // The value under the name (compared without regard to ASCII case), or null.
  const std::string* find(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return find(name) != nullptr; }

  const std::vector<Entry>& entries() const noexcept { return entries_; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // Removes every entry for which `pred(name)` is true.
  template <class Pred>
  void erase_if(Pred pred) {
    std::erase_if(entries_, [&](const Entry& e) { return pred(std::string_view(e.first)); });
  }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
};

// One prepared request: method, absolute URL, headers, optional body bytes, optional time-out of
// its own (else the transport client's total time-out applies). HTTP/1.1 always.
struct Request {
  Method method = Method::Get;
  std::string url;
  HeaderMap headers;
  std::optional<std::string> body;
  std::optional<std::chrono::nanoseconds> timeout;
};

// The final answer of an exchange (after the redirects the transport followed).
struct Response {
  std::uint16_t status = 0;
  std::string reason;  // the reason phrase as the server sent it (may be empty)
  // Every response header in arrival order; names in lower case, values as received (trimmed).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // decoded (gzip, deflate, br)
  std::string url;   // the URL that answered (the last hop)

  // The last value of the named header, or null.
  const std::string* header(std::string_view name) const noexcept;
};

// Why an exchange ended without an answer.
enum class FailureKind : std::uint8_t {
  Other,
  Timeout,           // the total or the request's own time-out passed
  Connect,           // name resolution or the TCP/TLS connect failed
  ConnectionClosed,  // the peer closed or reset the connection before the answer was complete
  UnknownIssuer,     // the server certificate chain has no trusted issuer (or a pin rejected it)
  Certificate,       // any other certificate failure (name mismatch, expired, …)
  BodyTooLarge,      // the decoded body passed the client's cap
  Redirect,          // too many redirects, or a redirect to an unusable location
  InvalidRequest,    // the request itself cannot be sent (bad URL, unsupported scheme)
};

// The failure of one exchange; `text` is the display text (never holds header values or the
// query of the URL).
struct TransportFailure {
  FailureKind kind = FailureKind::Other;
  std::string text;
};

}  // namespace engine::helper::tls
