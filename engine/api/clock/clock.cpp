/*
 * Keeps one process-wide offset, in whole seconds, between the server's clock and the local one,
 * and applies it to the local wall clock on demand. A synchronisation sends a ping through a
 * shared single flight, reads the time from the answer, compares its whole seconds with local time
 * and stores the difference. The caller whose query ran writes the offset; callers that joined it
 * return without touching it. A failed or unreadable ping leaves the previous offset in force.
 * Location headers found in a ping answer go to an installed callback on the way.
 */
#include "engine/api/clock/clock.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/api/http/client.h"
#include "engine/helper/singleflight/singleflight.h"
#include "engine/log/log.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/timer.h"

namespace engine::api::clock {

namespace {

constexpr std::string_view log_target = "engine::api::clock";
constexpr std::int64_t threshold_seconds = 15;

struct ServerClock {
  // Relaxed access is enough: the offset is a single number and no other data is published through
  // it.
  std::atomic<std::int64_t> offset{0};
  helper::singleflight::SingleFlight<std::optional<ServerTime>> flight{std::chrono::seconds(30)};
};

// The function-local static is initialised once even when threads race for the first call. The
// object is never destroyed, so code still running during process exit can use it.
ServerClock& server_clock() {
  static ServerClock* clock = new ServerClock();  // lives for the whole process
  return *clock;
}

// Stored with release and loaded with acquire, so whatever the installer wrote before installing
// is visible to the thread that calls the function.
std::atomic<InfoUpdateFn> info_update{nullptr};

std::uint64_t local_seconds() {
  auto since = runtime::wall_now().time_since_epoch();
  // A time before the epoch gives 0, since converting a negative count to unsigned would give a
  // huge number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The body starts only when awaited, and client is held by reference, so the caller must keep the
// client alive until the query has ended.
boost::asio::awaitable<std::optional<ServerTime>> ping(const http::HttpClient& client) {
  auto request = http::new_request(client, helper::tls::Method::Get, "_ping");
  if (!request) fault(fmt::format("ping request: {}", request.error()));
  const auto& options = http::default_request_options();
  service::RequestContext context{client.base_url, client.session_id, nullptr, client, options.meta, &options};
  co_return co_await query_server_clock(*client.service, context, *request);
}

// The query, marking this caller as the one whose query ran.
boost::asio::awaitable<std::optional<ServerTime>> lead(boost::asio::awaitable<std::optional<ServerTime>> query, bool* ran) {
  *ran = true;
  // Reached only once the coroutine is resumed, so a query that is built but never started leaves
  // the flag false.
  co_return co_await std::move(query);
}

}  // namespace

UnixDuration adjusted_now() {
  using std::chrono::nanoseconds;
  const std::int64_t now = std::chrono::duration_cast<nanoseconds>(runtime::wall_now().time_since_epoch()).count();
  const std::int64_t offset = server_clock().offset.load(std::memory_order_relaxed);
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t per_second = 1'000'000'000;
  std::int64_t shift = 0;
  // Clamps before multiplying: the largest offset whose nanoseconds fit in 64 bits is 9223372036
  // s, and anything beyond it in either direction saturates.
  if (offset > max / per_second) shift = max;
  else if (offset < -(max / per_second)) shift = -max;
  else shift = offset * per_second;
  std::int64_t moved = 0;
  // The sum can overflow even when the shift fits. An upward overflow gives the maximum and a
  // downward one gives 0.
  if (__builtin_add_overflow(now, shift, &moved)) moved = shift > 0 ? max : 0;
  return nanoseconds(moved < 0 ? 0 : moved);
}

std::int64_t clock_offset() noexcept { return server_clock().offset.load(std::memory_order_relaxed); }

void set_clock_offset(std::int64_t seconds) noexcept { server_clock().offset.store(seconds, std::memory_order_relaxed); }

std::int64_t offset_for(std::uint64_t server_seconds, std::uint64_t local_seconds) noexcept {
  // The subtraction is unsigned, so it is defined in both directions: server 100 and local 120
  // wrap to 2^64 - 20, which reads back as -20.
  const auto diff = static_cast<std::int64_t>(server_seconds - local_seconds);  // two's complement wrap
  // The magnitude is taken in unsigned arithmetic because negating the smallest signed value would
  // overflow.
  const std::uint64_t magnitude = diff < 0 ? 0 - static_cast<std::uint64_t>(diff) : static_cast<std::uint64_t>(diff);
  return magnitude >= static_cast<std::uint64_t>(threshold_seconds) ? diff : 0;
}

std::optional<ServerTime> parse_x_now(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The number must use up the whole text: "12abc" stops at the "a" and is rejected.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The bound is 2^64. Checking it here keeps the conversions to unsigned seconds below in range.
  if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) return std::nullopt;
  // Plain decimal text is converted exactly (a double cannot hold nanoseconds of today's times).
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // Text with an exponent, such as "1.8e9", or without a whole part, such as ".5", fails this test
  // and takes the floating-point path below.
  if (!whole.empty() && all_digits(whole) && all_digits(fraction)) {
    std::uint64_t seconds = 0;
    if (std::from_chars(whole.data(), whole.data() + whole.size(), seconds).ec != std::errc()) return std::nullopt;
    std::uint64_t nanos = 0;
    // Reads exactly nine places, padding short fractions with zeros: ".9" becomes 900000000.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    // The tenth digit decides the rounding. For "1800000000.9999999996" it lifts 999999999 to a
    // full second, which the next step carries into 1800000001 s and 0 ns.
    if (fraction.size() > 9 && fraction[9] >= '5') ++nanos;
    if (nanos == 1'000'000'000) {
      nanos = 0;
      if (seconds == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
      ++seconds;
    }
    return ServerTime{seconds, static_cast<std::uint32_t>(nanos)};
  }
  long double seconds_part = std::floor(static_cast<long double>(value));
  long double nanos = std::round((static_cast<long double>(value) - seconds_part) * 1e9L);
  auto seconds = static_cast<std::uint64_t>(seconds_part);
  // Rounding can reach a full second here too; the carry keeps nanos below 1000000000.
  if (nanos >= 1e9L) {
    nanos = 0;
    ++seconds;
  }
  return ServerTime{seconds, static_cast<std::uint32_t>(nanos)};
}

void install_info_update(InfoUpdateFn fn) noexcept { info_update.store(fn, std::memory_order_release); }

boost::asio::awaitable<std::optional<ServerTime>> query_server_clock(service::Service& service,
                                                                     const service::RequestContext& context,
                                                                     const helper::tls::Request& request) {
  auto answer = co_await service.call(context, request);
  if (!answer) {
    LOG_ERROR(log_target, "ping request failed: {}", http::describe(answer.error()));
    co_return std::nullopt;
  }
  // This wait runs on the engine's timer, so a test that holds the engine clock has to advance it
  // before a ping can finish.
  co_await runtime::sleep_for(std::chrono::milliseconds(100));
  const auto& headers = answer->headers;
  std::map<std::string, std::string> info;
  for (auto [header, key] : {std::pair{"x-ip", "ip"}, std::pair{"x-ip-city", "city"}, std::pair{"x-ip-region", "region"}}) {
    auto it = headers.find(header);
    if (it != headers.end()) info.emplace(key, it->second);
  }
  // Done before "x-now" is looked up, so the location is passed on even when the answer has no
  // usable time. With none of the three headers present the callback is not called.
  if (!info.empty()) {
    if (InfoUpdateFn fn = info_update.load(std::memory_order_acquire)) fn(info);
  }
  auto now = headers.find("x-now");
  if (now == headers.end()) co_return std::nullopt;
  co_return parse_x_now(now->second);
}

boost::asio::awaitable<void> sync_server_clock(const http::HttpClient& client) {
  auto query = ping(client);
  co_await sync_server_clock(std::move(query));
}

boost::asio::awaitable<void> sync_server_clock(boost::asio::awaitable<std::optional<ServerTime>> query) {
  ServerClock& clock = server_clock();
  bool ran = false;
  // The query is moved out only if the flight calls this lambda. Both captures refer to this
  // coroutine's frame, which stays suspended during the wait.
  auto outcome = co_await clock.flight.work("ping", [&] { return lead(std::move(query), &ran); });
  // Two levels can be empty: the flight's own outcome, and the server time inside it when the ping
  // failed or could not be read.
  if (!outcome || !*outcome) {
    LOG_ERROR(log_target, "fail to query ping offset");
    co_return;
  }
  if (!ran) co_return;  // the leader has set the offset
  // The nanoseconds are dropped: 1800000020.9 against a local 1800000000 gives 20.
  std::int64_t offset = offset_for((*outcome)->seconds, local_seconds());
  LOG_INFO(log_target, "set clock offset: {} secs", offset);
  clock.offset.store(offset, std::memory_order_relaxed);
}

}  // namespace engine::api::clock
