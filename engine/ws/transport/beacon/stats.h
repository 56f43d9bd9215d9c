// Connection statistics of the binary quote socket: one `ConnectionStats` per attempt to open it,
// counting the packets that go each way and reporting to telemetry (records of kind Request).
//
// Counting is lock-free and allocation-free, so it runs on the socket's hot path; only a report
// allocates. Counters wrap at 2^32. A flush takes each counter by an atomic exchange, so a count
// that lands between two exchanges belongs to the next period. Reports never wait and never fail
// outward: a record that cannot be written or queued is dropped silently.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/beacon/client.h"
#include "engine/runtime/clock.h"

namespace engine::ws::transport::beacon {

// The number of a report, written as "object". Exactly these exist.
enum class StatsObject : std::uint8_t {
  OpenStart = 1,
  OpenSuccess = 2,
  ReconnectStart = 3,
  AuthenticateStart = 4,
  ReconnectSuccess = 5,
  AuthenticateSuccess = 6,
  OtpStart = 7,
  PingSent = 8,
  PongSent = 9,
  PacketCounts = 10,
  ReconnectFailure = 11,
  AuthenticateFailure = 12,
  OtpFailure = 13,
  OtpSuccess = 14,
  ReadyCost = 15,
  RequestDone = 20,
};
// The object of a number, nothing for numbers that are no object.
std::optional<StatsObject> stats_object_from_number(unsigned number);

// What the counting sink counts of an outgoing message.
enum class SentKind : std::uint8_t { Data, Ping, Pong, Other };

struct ConnectionStats {
  std::string host;
  api::beacon::BeaconClient telemetry;
  std::atomic<std::uint64_t> last_flush_ms{0};
  std::mutex open_mark_mutex;
  std::optional<runtime::Instant> open_mark;
  std::atomic<std::uint32_t> ping_sent{0};
  std::atomic<std::uint32_t> pong_sent{0};
  std::atomic<std::uint32_t> data_sent{0};
  std::atomic<std::uint32_t> responses_received{0};
  std::atomic<std::uint32_t> pushes_received{0};
  bool global_host = false;

  ConnectionStats(std::string host, api::beacon::BeaconClient telemetry, std::uint64_t now_ms);
};

using StatsMap = std::map<std::string, std::string>;

// Unix milliseconds of the engine's wall clock (0 before 1970).
std::uint64_t wall_ms_now();

std::shared_ptr<ConnectionStats> new_connection_stats(std::string host, api::beacon::BeaconClient telemetry,
                                                      std::uint64_t now_ms);

// The record's JSON text: {"type":"36","request_id","object","value" (only with "cost"),"ext"}.
std::string stats_record_json(const ConnectionStats& stats, std::uint64_t period_start_ms, StatsObject object,
                              StatsMap fields);

// One record with "request_id" = the current `last_flush_ms`.
void report_ws_stat(const ConnectionStats& stats, StatsObject object, StatsMap fields);

// The record of one finished request (RequestDone). Written once per request, so it is written
// straight from these values, with no map of texts: the same text as `stats_record_json` with the
// fields "cost", "code", "cmd", "requestID", "uber_trace_id" and "type".
struct RequestDoneStat {
  std::uint64_t cost_ms = 0;
  std::uint32_t code = 0;
  std::uint32_t cmd = 0;
  std::uint32_t request_id = 0;
  std::string_view uber_trace_id;
  std::string_view type;
};
std::string request_done_record_json(const ConnectionStats& stats, std::uint64_t period_start_ms,
                                     const RequestDoneStat& stat);
// The same text written into `out`, which is emptied first (its room is kept).
void write_request_done_record_json(std::string& out, const ConnectionStats& stats, std::uint64_t period_start_ms,
                                    const RequestDoneStat& stat);
// `request_done_record_json` with "request_id" = the current `last_flush_ms`, sent to telemetry.
void report_request_done(const ConnectionStats& stats, const RequestDoneStat& stat);
// Reports the counters as PacketCounts and starts a new period.
void flush_packet_counts(ConnectionStats& stats);

void mark_open_start(ConnectionStats& stats);
std::optional<runtime::Duration> take_open_cost(ConnectionStats& stats);
void reset_open_mark(ConnectionStats& stats);

// Counts one message taken for writing (pings and pongs also report 8 and 9).
void count_sent(ConnectionStats& stats, SentKind kind);
// Counts one received binary message by its first byte: a response or a push; anything else
// (a request, an unreadable header) counts nothing.
void count_received(ConnectionStats& stats, std::string_view message);

}  // namespace engine::ws::transport::beacon
