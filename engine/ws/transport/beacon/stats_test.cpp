/*
 * Checks the JSON text of the telemetry records and the bookkeeping of the counters by reading
 * back what the reporting functions queue. Each test makes its own channel, gives the sending half
 * to one or more `ConnectionStats` and drains the receiving half after every report, so a record
 * left undrained would turn up in the next check. Expected texts are compared whole where layout
 * and key order matter, and by fragment elsewhere. Tests that depend on time hold a `ClockControl`
 * and move the clock by hand.
 */
#include "engine/ws/transport/beacon/stats.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/beacon/channel_impl.h"
#include "engine/runtime/clock.h"

namespace engine::ws::transport::beacon {
namespace {

using api::beacon::BeaconMessage;
using api::beacon::BeaconSubmit;
using api::beacon::BeaconType;

struct Telemetry {
  std::pair<api::beacon::BeaconClient, runtime::Receiver<BeaconMessage>> channel = api::beacon::new_beacon_channel();

  // Empties the queue without waiting, so a second call returns only what was reported since the
  // first. A message that is no `BeaconSubmit` makes `std::get` throw, which fails the test.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    while (auto m = channel.second.try_receive()) {
      const auto& submit = std::get<BeaconSubmit>(*m);
      EXPECT_EQ(submit.type, BeaconType::Request);
      out.push_back(submit.data);
    }
    return out;
  }
};

// Only the first byte matters to `count_received`; the text behind it is filler.
std::string packet(std::uint8_t first) { return std::string(1, static_cast<char>(first)) + "body"; }

TEST(ConnectionStatsTest, RecordLayout) {
  Telemetry t;
  auto stats = new_connection_stats("quote.example", t.channel.first, 1'700'000'000'123);
  struct Case {
    StatsObject object;
    StatsMap fields;
    std::string want;
  };
  // Keys inside "ext" come out sorted, whatever the order of the arguments. The second case shows
  // "cost" leaving "ext" to become the top-level "value". The third shows that a caller cannot
  // override "host", "region" or "engine": the connection's own values win.
  const std::vector<Case> cases = {
      {StatsObject::OpenStart, {},
       R"({"type":"36","request_id":"1700000000123","object":1,"ext":{"engine":"1","host":"quote.example","region":"BJ"}})"},
      {StatsObject::OpenSuccess, {{"cost", "1500"}, {"type", "quote"}},
       R"({"type":"36","request_id":"1700000000123","object":2,"value":"1500","ext":{"engine":"1","host":"quote.example","region":"BJ","type":"quote"}})"},
      {StatsObject::RequestDone, {{"host", "spoofed"}, {"region", "XX"}, {"engine", "0"}},
       R"({"type":"36","request_id":"1700000000123","object":20,"ext":{"engine":"1","host":"quote.example","region":"BJ"}})"},
  };
  for (const auto& c : cases) {
    report_ws_stat(*stats, c.object, c.fields);
    auto got = t.records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
  auto global = new_connection_stats("hk.global.example", t.channel.first, 5);
  report_ws_stat(*global, StatsObject::PingSent, {});
  EXPECT_NE(t.records().at(0).find(R"("region":"HK")"), std::string::npos);
  // An empty host is still written as a key and gets the region BJ.
  auto empty = new_connection_stats("", t.channel.first, 5);
  report_ws_stat(*empty, StatsObject::PingSent, {});
  EXPECT_NE(t.records().at(0).find(R"("host":"","region":"BJ")"), std::string::npos);
}

TEST(ConnectionStatsTest, CountsAndFlushes) {
  runtime::ClockControl clock;
  clock.set_wall_time(runtime::WallTime{std::chrono::milliseconds(2'000'000)});
  Telemetry t;
  auto stats = new_connection_stats("h", t.channel.first, 1'000);

  // A flush labels its record with the start of the period it closes, here the constructor's 1000,
  // and only then moves `last_flush_ms` to the wall clock's 2000000. With nothing counted it still
  // sends a record full of zeros.
  flush_packet_counts(*stats);
  EXPECT_EQ(t.records(), std::vector<std::string>{
                             R"({"type":"36","request_id":"1000","object":10,"ext":{"engine":"1","host":"h","pingPkgNum":"0","pongPkgNum":"0","receivePkgNum":"0","receivePushPkgNum":"0","region":"BJ","sendPkgNum":"0"}})"});

  for (int i = 0; i < 3; ++i) count_sent(*stats, SentKind::Data);
  count_sent(*stats, SentKind::Ping);
  count_sent(*stats, SentKind::Ping);
  count_sent(*stats, SentKind::Pong);
  // `Other` adds to no counter. The flush below therefore gives "sendPkgNum" 6, which is 3 data +
  // 2 pings + 1 pong.
  count_sent(*stats, SentKind::Other);
  // Five responses and four pushes give "receivePkgNum" 9, while the pushes are also listed alone
  // as 4.
  for (int i = 0; i < 5; ++i) count_received(*stats, packet(0x02));
  for (int i = 0; i < 4; ++i) count_received(*stats, packet(0x23));
  count_received(*stats, packet(0x01));  // a request
  count_received(*stats, packet(0x07));  // unreadable
  count_received(*stats, "");
  // This also takes the ping and pong reports off the queue, so that the flush below stands alone
  // in its comparison.
  auto reports = t.records();
  ASSERT_EQ(reports.size(), 3u);  // two pings (8), one pong (9)
  EXPECT_NE(reports[0].find(R"("object":8)"), std::string::npos);
  EXPECT_NE(reports[2].find(R"("object":9)"), std::string::npos);

  clock.advance(std::chrono::seconds(3));
  flush_packet_counts(*stats);
  EXPECT_EQ(t.records(), std::vector<std::string>{
                             R"({"type":"36","request_id":"2000000","object":10,"ext":{"engine":"1","host":"h","pingPkgNum":"2","pongPkgNum":"1","receivePkgNum":"9","receivePushPkgNum":"4","region":"BJ","sendPkgNum":"6"}})"});
  // No time has passed and nothing was counted since the last flush, so this record shows the
  // reset: zero counts, and a period start of 2000000 + 3000.
  flush_packet_counts(*stats);
  auto again = t.records();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find(R"("request_id":"2003000")"), std::string::npos);
  EXPECT_NE(again[0].find(R"("sendPkgNum":"0")"), std::string::npos);
  // Other reports read `last_flush_ms` without moving it, so they share the period of the latest
  // flush.
  report_ws_stat(*stats, StatsObject::RequestDone, {});
  EXPECT_NE(t.records().at(0).find(R"("request_id":"2003000")"), std::string::npos);
}

// The per-request record is written without the map: it must give the map-built text exactly.
TEST(ConnectionStatsTest, RequestDoneRecordMatchesTheMapRecord) {
  Telemetry t;
  struct Case {
    std::string host;
    RequestDoneStat stat;
  };
  // The cases cover zeros and empty texts, the largest 32-bit and 64-bit numbers, and quotes,
  // backslashes, control and non-ASCII characters that both writers must treat alike.
  const std::vector<Case> cases = {
      {"quote.example", {0, 0, 0, 0, "", ""}},
      {"quote.example", {1234, 2, 19, 4'294'967'295u, "17f2a1b2c3d4e5f600ab12cd:ab12cd:0:1", "quote"}},
      {"hk.global.example", {18'446'744'073'709'551'615u, 255, 4'294'967'295u, 7, "000000000:0:0:1", "trade"}},
      {"a\"b\\c\n\x01", {5, 1, 2, 3, "t\"r\u00e9", "ty\tpe"}},
  };
  for (const auto& c : cases) {
    auto stats = new_connection_stats(c.host, t.channel.first, 1'700'000'000'123);
    const StatsMap fields = {{"cost", std::to_string(c.stat.cost_ms)},
                             {"code", std::to_string(c.stat.code)},
                             {"cmd", std::to_string(c.stat.cmd)},
                             {"requestID", std::to_string(c.stat.request_id)},
                             {"uber_trace_id", std::string(c.stat.uber_trace_id)},
                             {"type", std::string(c.stat.type)}};
    const std::string want = stats_record_json(*stats, 1'700'000'000'123, StatsObject::RequestDone, fields);
    EXPECT_EQ(request_done_record_json(*stats, 1'700'000'000'123, c.stat), want) << c.host;
    // `report_request_done` takes its period from `last_flush_ms`, which still holds the
    // constructor's value, so the queued text must equal the one built with an explicit period.
    report_request_done(*stats, c.stat);
    EXPECT_EQ(t.records(), std::vector<std::string>{want}) << c.host;
  }
  // A literal text pins the layout itself; the comparisons above would still pass if both writers
  // changed in the same way.
  auto stats = new_connection_stats("h", t.channel.first, 9);
  EXPECT_EQ(request_done_record_json(*stats, 9, {1500, 0, 19, 42, "abc:1:0:1", "quote"}),
            R"({"type":"36","request_id":"9","object":20,"value":"1500","ext":{"cmd":"19","code":"0","engine":"1","host":"h","region":"BJ","requestID":"42","type":"quote","uber_trace_id":"abc:1:0:1"}})");
}

TEST(ConnectionStatsTest, CountersWrapAndOpenMark) {
  Telemetry t;
  auto stats = new_connection_stats("h", t.channel.first, 0);
  // The sum is taken in 32 bits: 0xFFFFFFFF data messages plus one ping is 2^32, which is written
  // as 0.
  stats->data_sent = 0xFFFFFFFFu;
  stats->ping_sent = 1;
  flush_packet_counts(*stats);
  EXPECT_NE(t.records().at(0).find(R"("sendPkgNum":"0")"), std::string::npos);

  runtime::ClockControl clock;
  mark_open_start(*stats);
  clock.advance(std::chrono::milliseconds(250));
  mark_open_start(*stats);  // keeps the first instant
  EXPECT_EQ(take_open_cost(*stats), runtime::Duration(std::chrono::milliseconds(250)));
  // Taking the cost also clears the mark, so one opening cannot be measured twice.
  EXPECT_EQ(take_open_cost(*stats), std::nullopt);
  mark_open_start(*stats);
  reset_open_mark(*stats);
  EXPECT_EQ(take_open_cost(*stats), std::nullopt);

  // 16 to 19 are a gap inside the range of the enum, so a plain range check up to 20 would not
  // pass here.
  for (unsigned n : {0u, 16u, 17u, 18u, 19u, 21u, 255u}) EXPECT_EQ(stats_object_from_number(n), std::nullopt) << n;
  for (unsigned n : {1u, 10u, 15u, 20u}) EXPECT_TRUE(stats_object_from_number(n).has_value()) << n;
}

}  // namespace
}  // namespace engine::ws::transport::beacon
