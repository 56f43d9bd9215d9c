// One hop of a request: the state of its transfer shared by the easy handle's callbacks, the
// multi driver and the request's coroutine, and the set-up of its easy handle. Private to the
// transport.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "engine/helper/tls/failure.h"
#include "engine/helper/tls/message.h"
#include "engine/helper/tls/transport.h"
#include "engine/helper/tls/url.h"
#include "engine/runtime/oneshot.h"

namespace engine::helper::tls {

class MultiState;

struct HopOutcome {
  CURLcode code = CURLE_OK;
  long verify_result = 0;
};

// A request's header lines as curl reads them: one block of text and the list nodes pointing into
// it, both owned here (curl only reads the list), instead of two allocations per line. Kept with an
// easy handle from transfer to transfer: the next request's lines go into the same storage.
//
// Consecutive "x-" lines share one node, joined by CRLF. curl writes each node verbatim followed by
// CRLF, so the bytes on the wire are those of one node per line; but for every node curl looks for
// the headers it writes or drops itself (Host, Accept, Content-Type, Cookie and the like) and formats
// the node in a call of its own, work per node that a request's dozen extension headers would
// otherwise repeat. curl reads only a node's first line, and with the options set here it never
// looks for an "x-" name, so a line joined after another is one curl has nothing to say about. A
// joined line with an empty value is written as curl writes a "name;" node, "name:"; a node's first
// line keeps the "name;" form that curl needs.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Makes the list the lines of `headers` (see `header_lines`).
  void set(const HeaderMap& headers, bool accept_encoding, bool body = true);
  // The list's head for CURLOPT_HTTPHEADER; null when it has no line.
  curl_slist* head() noexcept { return nodes_.empty() ? nullptr : nodes_.data(); }

 private:
  std::string text_;
  std::vector<curl_slist> nodes_;
};

// A text option of an easy handle as last set: curl copies the text on every set, so it is set
// again only when it changes. The text keeps its storage from transfer to transfer.
struct OptionText {
  std::string text;
  bool known = false;  // the option holds `text`; false until curl took it (and while unset)
};

// An easy handle and what its transfers leave in it for the next one: the header list, and the
// option texts curl copies on every set (set again only when they change).
struct EasyHandle {
  explicit EasyHandle(CURL* e) noexcept : easy(e) {}
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    if (easy) curl_easy_cleanup(easy);
  }

  // How the handle's last transfer went out, as far as the proxy options say.
  enum class Route { unknown, direct, proxied };

  CURL* easy = nullptr;
  HeaderList headers;
  OptionText url;    // CURLOPT_URL
  OptionText proxy;  // CURLOPT_PROXY, while the route is `proxied`
  Route route = Route::unknown;
  const char* custom_request = nullptr;  // CURLOPT_CUSTOMREQUEST as last set (a method's text)
};

struct Hop {
  Hop() = default;
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  std::unique_ptr<EasyHandle> handle;  // the transfer's handle, while it has one
  CURL* easy = nullptr;                // handle->easy
  std::string resolve;                 // the CURLOPT_RESOLVE entry of the resolver's addresses, if any
  curl_slist* resolve_list = nullptr;  // the list of it, when the multi driver had to hand it to curl
  std::string url;
  std::string body;  // request body
  std::string proxy;
  Response response;
  std::size_t cap = 0;
  bool too_large = false;
  std::array<char, CURL_ERROR_SIZE> error{};
  std::optional<runtime::OneshotSender<HopOutcome>> done;
  MultiState* state = nullptr;  // outlives the transfer
  bool after_fetch = false;     // the repeat after a peer fetch: Fetch counts as Accept
  bool fetch_wanted = false;    // the verify hook asked for a peer fetch
  bool callback_failed = false; // a callback of ours could not do its part
  int sends = 0;                // times curl was about to send the request
  bool resend_refused = false;  // curl wanted to send it again on a new connection; refused
  std::size_t active_at = 0;    // its place among the multi driver's transfers, while it has one

  ~Hop() {
    handle.reset();
    curl_slist_free_all(resolve_list);
  }

  // How the transfer ended, for the failure text.
  TransferEnd end(const HopOutcome& outcome) const;
};

// The request's one deadline (real time): every stage of every hop ends before it.
struct Deadline {
  std::optional<std::chrono::steady_clock::time_point> at;
  std::chrono::nanoseconds left() const { return *at - std::chrono::steady_clock::now(); }
  bool passed() const { return at && left().count() <= 0; }
};

// curl's time limit of a transfer given what is left of the deadline: none (zero) without a
// deadline, else the time left rounded up to whole milliseconds and at least one.
std::chrono::milliseconds transfer_limit(std::optional<std::chrono::nanoseconds> left);

// The CURLOPT_RESOLVE entry that hands the resolver's addresses for `url` to curl:
// "host:port:a1,a2", IPv6 addresses in brackets.
std::string resolve_entry(const HopUrl& url, const std::vector<IpAddressText>& addresses);

// Whether the request carries a body (a DELETE only when it has one; a GET never).
bool sends_body(Method method, bool has_body) noexcept;

// The content encodings a request accepts (curl decodes them).
inline constexpr const char* accepted_encodings = "gzip, br, deflate";

// The header lines of a request as curl takes them: "name: value", "name;" for an empty value,
// then, for a request with a `body`, the lines that switch off curl's own "Expect" and, unless the
// caller set one, its form content type. Names or values that did not pass the checks are left
// out. With `accept_encoding`, unless the caller set one, an "Accept-Encoding" line comes first, exactly as
// curl would write its own at that place (before every line of the list), which it then leaves out:
// curl builds its own in a buffer of its own on every transfer.
std::vector<std::string> header_lines(const HeaderMap& headers, bool accept_encoding = false, bool body = true);

// Takes one line of a response head into `response`: a status line starts the head over (after an
// interim 1xx answer), a "name: value" line adds a header (lower-case name, trimmed value),
// anything else is ignored.
void read_head_line(Response& response, std::string_view line);

// Sets the options of an easy handle that are the same for every transfer of `state`'s client.
void set_fixed_options(MultiState& state, CURL* easy);

// Takes an easy handle of `state` (an idle one, else a new one) and sets it up for `hop` and
// `request` on `state`'s multi driver; false when curl cannot make one. `limit` is curl's time limit (zero: none). The request goes out once at most: when a
// reused connection dies before its answer, curl would send it again on a new connection behind
// the caller's back (a POST included); that second send is refused and the hop fails as a closed
// connection, so the layers above count every send and decide themselves whether to repeat it.
bool prepare_transfer(MultiState& state, const Request& request, Hop& hop, std::chrono::milliseconds limit);

}  // namespace engine::helper::tls
