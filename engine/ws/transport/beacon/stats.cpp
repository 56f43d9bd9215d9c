/*
 * Counts one connection's packets and submits telemetry records about it. Senders and receivers
 * bump atomic counters in the shared ConnectionStats, and flush_packet_counts turns them into one
 * record and starts the next period. Records are labelled with the start of their period, so those
 * sent between two flushes share a request_id. Most records are built from a map of fields;
 * finished requests are written directly as text into a reusable buffer. The time an opening takes
 * is kept apart, as a mark under its own mutex.
 */
#include "engine/ws/transport/beacon/stats.h"

#include <charconv>
#include <span>

#include <fmt/format.h>

#include "engine/api/beacon/record_buffers.h"
#include "engine/runtime/fault.h"
#include "engine/util/json/value.h"
#include "engine/util/json/write.h"
#include "engine/util/text/decimal_append.h"
#include "engine/ws/binary/packets/header.h"

namespace engine::ws::transport::beacon {

namespace json = util::json;

// Checked before the cast, so a number outside the accepted ones never becomes a StatsObject: 15
// and 20 pass, while 0 and 16 to 19 give nothing.
std::optional<StatsObject> stats_object_from_number(unsigned number) {
  if ((number >= 1 && number <= 15) || number == 20) return static_cast<StatsObject>(number);
  return std::nullopt;
}

ConnectionStats::ConnectionStats(std::string h, api::beacon::BeaconClient t, std::uint64_t now_ms)
    : host(std::move(h)), telemetry(std::move(t)), last_flush_ms(now_ms) {
  // Reads the member, since h has already been moved from. The word may stand anywhere in the
  // host, and the flag decides the region written into each record.
  global_host = host.find("global") != std::string::npos;
}

std::uint64_t wall_ms_now() {
  auto since = runtime::wall_now().time_since_epoch();
  // A clock set before 1970 gives 0; casting a negative count to unsigned would give a huge time
  // instead.
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::shared_ptr<ConnectionStats> new_connection_stats(std::string host, api::beacon::BeaconClient telemetry,
                                                      std::uint64_t now_ms) {
  return std::make_shared<ConnectionStats>(std::move(host), std::move(telemetry), now_ms);
}

std::string stats_record_json(const ConnectionStats& stats, std::uint64_t period_start_ms, StatsObject object,
                              StatsMap fields) {
  // The cost moves out of the map to become the top-level "value", so it does not appear in "ext"
  // as well. Fields {"cost":"12","cmd":"3"} give "value":"12" and an "ext" with cmd, engine, host
  // and region; without a cost there is no "value".
  std::optional<std::string> cost;
  if (auto it = fields.find("cost"); it != fields.end()) {
    cost = std::move(it->second);
    fields.erase(it);
  }
  // Set after the caller's fields, so these three replace any of the same name.
  fields["engine"] = "1";
  fields["host"] = stats.host;
  fields["region"] = stats.global_host ? "HK" : "BJ";

  // Written straight as text: one record per request, so no tree in between.
  json::Writer w;
  w.reserve(256);
  w.begin_object();
  w.member("type", "36");
  w.member("request_id", std::to_string(period_start_ms));
  w.key("object");
  w.number(static_cast<std::uint64_t>(object));
  if (cost) w.member("value", *cost);
  w.key("ext");
  w.begin_object();
  for (const auto& [k, v] : fields) w.member(k, v);
  w.end_object();
  w.end_object();
  return w.take();
}

namespace {

// The key part is appended as it stands and must already be valid JSON, with its comma and colon;
// only the text is quoted and escaped.
void append_text_member(std::string& out, std::string_view key_and_colon, std::string_view text) {
  out += key_and_colon;
  json::append_quoted(out, text);
}

void append_number_text_member(std::string& out, std::string_view key_and_colon, std::uint64_t n) {
  out += key_and_colon;
  out += '"';
  util::text::append_decimal(out, n);
  out += '"';
}

}  // namespace

std::string request_done_record_json(const ConnectionStats& stats, std::uint64_t period_start_ms,
                                     const RequestDoneStat& stat) {
  std::string out;
  write_request_done_record_json(out, stats, period_start_ms, stat);
  return out;
}

void write_request_done_record_json(std::string& out, const ConnectionStats& stats, std::uint64_t period_start_ms,
                                    const RequestDoneStat& stat) {
  // The members of "ext" in the order the map-based record sorts its keys.
  out.clear();
  // An estimate that spares regrowth: 200 for the fixed parts and numbers, plus the variable
  // texts. Escaping may need more, and the string then grows.
  out.reserve(200 + stats.host.size() + stat.uber_trace_id.size() + stat.type.size());
  out += R"({"type":"36",)";
  append_number_text_member(out, R"("request_id":)", period_start_ms);
  out += R"(,"object":)";
  util::text::append_decimal(out, static_cast<std::uint64_t>(StatsObject::RequestDone));
  append_number_text_member(out, R"(,"value":)", stat.cost_ms);
  append_number_text_member(out, R"(,"ext":{"cmd":)", stat.cmd);
  append_number_text_member(out, R"(,"code":)", stat.code);
  out += R"(,"engine":"1")";
  append_text_member(out, R"(,"host":)", stats.host);
  out += stats.global_host ? R"(,"region":"HK")" : R"(,"region":"BJ")";
  // This is the number of the request itself, while "request_id" above is the period's start. A
  // new member has to go in at its sorted place to keep the two writers alike.
  append_number_text_member(out, R"(,"requestID":)", stat.request_id);
  append_text_member(out, R"(,"type":)", stat.type);
  append_text_member(out, R"(,"uber_trace_id":)", stat.uber_trace_id);
  out += "}}";
}

namespace {

void send_record(const ConnectionStats& stats, std::uint64_t period_start_ms, StatsObject object, StatsMap fields) {
  try {
    auto text = stats_record_json(stats, period_start_ms, object, std::move(fields));
    (void)stats.telemetry.submit(api::beacon::BeaconType::Request, std::move(text));
  } catch (const std::exception&) {
    // A record that cannot be written is dropped: telemetry never fails its reporter.
  }
}

}  // namespace

void report_ws_stat(const ConnectionStats& stats, StatsObject object, StatsMap fields) {
  // The period is still open, so this is the same start that the next flush will put on its packet
  // counts.
  send_record(stats, stats.last_flush_ms.load(), object, std::move(fields));
}

void report_request_done(const ConnectionStats& stats, const RequestDoneStat& stat) {
  try {
    auto text = api::beacon::take_record_buffer();
    write_request_done_record_json(text, stats, stats.last_flush_ms.load(), stat);
    (void)stats.telemetry.submit(api::beacon::BeaconType::Request, std::move(text));
  } catch (const std::exception&) {
    // As every record: dropped when it cannot be written.
  }
}

void flush_packet_counts(ConnectionStats& stats) {
  // One exchange closes the period and opens the next: with 1000 stored and 61000 now, this record
  // carries "1000" and later ones "61000".
  const std::uint64_t period_start = stats.last_flush_ms.exchange(wall_ms_now());
  // Reading and zeroing in one step means a packet counted at the same moment falls into this
  // period or the next; a separate load and store could lose it.
  const std::uint32_t ping = stats.ping_sent.exchange(0);
  const std::uint32_t pong = stats.pong_sent.exchange(0);
  const std::uint32_t data = stats.data_sent.exchange(0);
  const std::uint32_t responses = stats.responses_received.exchange(0);
  const std::uint32_t pushes = stats.pushes_received.exchange(0);
  StatsMap fields;
  // With 5 data packets, 2 pings and 1 pong this is "8"; pings and pongs are also reported on
  // their own below.
  fields["sendPkgNum"] = fmt::format("{}", static_cast<std::uint32_t>(data + ping + pong));
  fields["receivePkgNum"] = fmt::format("{}", static_cast<std::uint32_t>(pushes + responses));
  fields["receivePushPkgNum"] = fmt::format("{}", pushes);
  fields["pingPkgNum"] = fmt::format("{}", ping);
  fields["pongPkgNum"] = fmt::format("{}", pong);
  send_record(stats, period_start, StatsObject::PacketCounts, std::move(fields));
}

void mark_open_start(ConnectionStats& stats) {
  std::lock_guard lock(stats.open_mark_mutex);
  // A mark already set is kept, so repeated starts measure from the first one until the mark is
  // taken or reset.
  if (!stats.open_mark) stats.open_mark = runtime::EngineClock::now();
}

std::optional<runtime::Duration> take_open_cost(ConnectionStats& stats) {
  std::lock_guard lock(stats.open_mark_mutex);
  if (!stats.open_mark) return std::nullopt;
  auto cost = runtime::EngineClock::now() - *stats.open_mark;
  // Cleared on taking, so one opening yields its cost once and a second call gets nothing.
  stats.open_mark.reset();
  return cost;
}

void reset_open_mark(ConnectionStats& stats) {
  std::lock_guard lock(stats.open_mark_mutex);
  stats.open_mark.reset();
}

void count_sent(ConnectionStats& stats, SentKind kind) {
  switch (kind) {
    // Relaxed order is enough, as the counters are plain totals and publish no other data. Data
    // packets show up only in the flush, while each ping and pong also sends a record of its own.
    case SentKind::Data: stats.data_sent.fetch_add(1, std::memory_order_relaxed); break;
    case SentKind::Ping:
      stats.ping_sent.fetch_add(1, std::memory_order_relaxed);
      report_ws_stat(stats, StatsObject::PingSent, {});
      break;
    case SentKind::Pong:
      stats.pong_sent.fetch_add(1, std::memory_order_relaxed);
      report_ws_stat(stats, StatsObject::PongSent, {});
      break;
    case SentKind::Other: break;
  }
}

void count_received(ConnectionStats& stats, std::string_view message) {
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  auto header = binary::packets::read_packet_header(bytes);
  // A message without a readable header is not counted, and neither is a packet that is not a
  // response or a push.
  if (!header) return;
  if (header->type == binary::packets::PacketType::Response) stats.responses_received.fetch_add(1, std::memory_order_relaxed);
  else if (header->type == binary::packets::PacketType::Push) stats.pushes_received.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace engine::ws::transport::beacon
