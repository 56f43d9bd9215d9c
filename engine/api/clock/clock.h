// The server clock: the whole seconds by which the back-end's clock is ahead of the local wall
// clock, measured with a GET of "_ping" (answer header "x-now") and used for signed time stamps.
//
//   auto now = adjusted_now();              // local wall clock moved by the offset
//   co_await sync_server_clock(client);     // one "_ping" at a time for the whole process, shared
//                                           // with the pipeline's synchronisation on 403204
//
// A measured difference under 15 s counts as none (the offset goes back to 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/api/core/service.h"

namespace engine::api::http {
struct HttpClient;
}

namespace engine::api::clock {

using UnixDuration = std::chrono::nanoseconds;  // since the Unix epoch

// A server time: seconds and nanoseconds since the Unix epoch.
struct ServerTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1000000000
  friend bool operator==(const ServerTime&, const ServerTime&) = default;
};

// Local wall clock (engine clock) moved by the offset; zero before the epoch; saturates instead of
// overflowing for an absurd offset.
UnixDuration adjusted_now();

// The current offset in whole seconds (back-end minus local).
std::int64_t clock_offset() noexcept;
// Test support: sets the offset directly.
void set_clock_offset(std::int64_t seconds) noexcept;

// The offset for a measured server time: server seconds minus local seconds (both whole), or 0 when
// the magnitude is under 15 s.
std::int64_t offset_for(std::uint64_t server_seconds, std::uint64_t local_seconds) noexcept;

// Reads "x-now": a decimal number of seconds since the epoch, rounded to the nanosecond. Nothing
// for a text that is not a number, a negative, non-finite or too large value (2^64 s or more).
std::optional<ServerTime> parse_x_now(std::string_view text);

// The telemetry client's information update ({"ip", "city", "region"} from the ping answer).
// Installed by the telemetry subsystem; until then the update is dropped.
using InfoUpdateFn = void (*)(const std::map<std::string, std::string>& info);
void install_info_update(InfoUpdateFn fn) noexcept;

// Sends the prepared ping through `service` and reads its answer: the server time, or nothing
// (after logging the failure).
boost::asio::awaitable<std::optional<ServerTime>> query_server_clock(service::Service& service,
                                                                     const service::RequestContext& context,
                                                                     const helper::tls::Request& request);

// Measures the server clock with `client` and updates the offset (see the top of this file).
boost::asio::awaitable<void> sync_server_clock(const http::HttpClient& client);

// The same synchronisation with the caller's own query of the server time (the request pipeline
// pings through the layer below its signing). Every synchronisation of the process, whoever starts
// it, shares the one flight: `query` runs only when no ping is under way, else this caller waits
// for that ping's outcome. The caller whose query ran sets the offset.
boost::asio::awaitable<void> sync_server_clock(boost::asio::awaitable<std::optional<ServerTime>> query);

}  // namespace engine::api::clock
