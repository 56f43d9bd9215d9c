#include "engine/api/beacon/worker.h"

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/test_support.h"

#include "engine/api/beacon/channel_impl.h"
#include "engine/api/beacon/fake_sink.h"
#include "engine/api/beacon/record_buffers.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/polled_context.h"
#include "engine/runtime/spawn.h"
#include "engine/util/crypto/digest.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace engine::api::beacon {
namespace {

using namespace std::chrono_literals;
using testing::FakeSink;
namespace json = util::json;

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string field(const std::string& record, std::string_view name) {
  auto v = parse(record);
  const auto* f = v.find(name);
  return f != nullptr && f->is_string() ? f->as_string() : std::string("<missing>");
}

app::AppInfo full_app() {
  app::AppInfo info;
  info.version = "1.2.3";
  info.build = "45";
  info.kind = app::AppKind::Pro;
  info.env = app::Env::Sit;
  info.device = app::DeviceInfo{"dev-1", "host", "M1"};
  info.os = app::OsInfo{"linux", "6.1"};
  return info;
}

// A worker on the engine runtime with a fake sink, under a frozen test clock.
struct WorkerFixture : ::testing::Test {
  runtime::ClockControl clock;
  log::LogCapture capture;
  std::shared_ptr<FakeSink::Shared> sink = std::make_shared<FakeSink::Shared>();
  std::optional<BeaconClient> client;
  runtime::AbortHandle worker;
  std::int64_t start_ms = 0;
  int syncs = 0;

  void start(app::AppInfo app = full_app()) {
    const auto armed_before = runtime::armed_timers();
    start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::wall_now().time_since_epoch()).count();
    auto [tx, rx] = new_beacon_channel();
    client.emplace(std::move(tx));
    worker = runtime::spawn(run_beacon_worker(std::make_unique<FakeSink>(sink), "NoOp", std::move(app), std::move(rx)));
    settle();  // the worker has started: its timer counts from here
    // Moving the clock before the worker waits on its tick would leave that tick behind.
    ASSERT_TRUE(runtime::wait_for_armed_timers(armed_before + 1));
  }

  void TearDown() override { stop(); }

  // Releases the client and waits for the worker to end.
  void stop() {
    client.reset();
    for (int i = 0; i < 10000 && worker && !worker.is_finished(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(!worker || worker.is_finished());
  }

  // Returns once the worker has handled every message sent before (an update that changes nothing
  // is logged when taken).
  void settle() {
    std::string key = "sync" + std::to_string(++syncs);
    ASSERT_TRUE(client->update_info({{key, ""}}));
    const std::string line = "update beacon info: {\"" + key + "\": \"\"}";
    for (int i = 0; i < 10000 && !capture.contains(line); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(capture.contains(line));
  }

  void submit(std::string data) { ASSERT_TRUE(client->submit(BeaconType::Request, std::move(data))); }

  std::string session_id_at(std::int64_t ms, std::string_view device = "dev-1") {
    return util::crypto::md5_hex(std::string(device) + "-" + std::to_string(ms));
  }
};

TEST_F(WorkerFixture, TheThousandthRecordFlushesAtOnce) {
  start();
  for (int i = 0; i < 999; ++i) submit("{\"n\":" + std::to_string(i) + "}");
  settle();
  EXPECT_EQ(sink->batch_count(), 0u);
  submit("{\"n\":999}");
  ASSERT_TRUE(sink->wait_for_batches(1));
  auto batch = sink->batch(0);
  ASSERT_EQ(batch.size(), 1001u);
  EXPECT_EQ(field(batch[0], "type"), "0");
  const std::string id = session_id_at(start_ms);
  EXPECT_EQ(batch[1], "{\"timestamp\":\"" + std::to_string(start_ms) + "\",\"session_id\":\"" + id +
                          "\",\"type\":\"2\",\"data\":{\"n\":0}}");
  EXPECT_EQ(field(batch[1000], "session_id"), id);
  settle();
  EXPECT_TRUE(capture.contains("success to send beacons"));
}

// A record is kept exactly when the tree reader would accept its text; every other one is dropped
// with its error line and spoils nothing else.
TEST_F(WorkerFixture, RecordsThatAreNotJsonAreDroppedWithAnError) {
  const std::string deepest = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string text;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,-0,2.5e10,true,null,"x\u00e9\n"],"b":{}})", true},
      {" \"text\"\r\n", true},
      {"1.7976931348623157e308", true},
      {"1e-400", true},  // rounds to zero
      {deepest, true},
      {"{\"k\":\"\xc3\xa9\"}", true},
      {"", false},
      {"{\"a\":1} x", false},
      {"{\"a\":1}{}", false},
      {"{\"a\":}", false},
      {"[1,]", false},
      {"/*c*/{}", false},
      {"1e400", false},
      {"-1.7976931348623159e308", false},  // the correctly rounded value is infinite
      {"[" + deepest + "]", false},
      {"{\"a\":\"\xff\"}", false},
      {"{'a':1}", false},
      {"NaN", false},
  };
  start();
  std::vector<std::string> kept;
  std::size_t dropped = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(json::parse(c.text).has_value(), c.kept) << c.text;
    if (c.kept)
      kept.push_back(c.text);
    else
      ++dropped;
    submit(c.text);
  }
  client.reset();  // the closing flush
  ASSERT_TRUE(sink->wait_for_batches(1));
  auto batch = sink->batch(0);
  ASSERT_EQ(batch.size(), kept.size() + 1);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::string prefix = R"({"timestamp":")" + std::to_string(start_ms) + R"(","session_id":")" +
                               session_id_at(start_ms) + R"(","type":"2","data":)";
    EXPECT_EQ(batch[i + 1], prefix + kept[i] + "}");
  }
  const auto events = capture.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const log::CapturedEvent& e) {
                            return e.level == log::Level::error && e.message == "http beacon serialize failed";
                          }),
            static_cast<std::ptrdiff_t>(dropped));
}

// Messages sent faster than the worker takes them are handled one by one in their order: records
// sent before a rotation go with its flush under the earlier id, the later ones with the closing
// flush under the new id.
TEST_F(WorkerFixture, BurstOfMessagesKeepsItsOrder) {
  start();
  constexpr int per_session = 450;  // all the messages fit the channel even if the worker has taken none
  for (int i = 0; i < per_session; ++i) submit("{\"n\":" + std::to_string(i) + "}");
  clock.advance(1s);  // a new id needs a new stamp
  ASSERT_TRUE(client->rotate());
  ASSERT_TRUE(client->update_info({{"uuid", "u2"}}));
  for (int i = per_session; i < 2 * per_session; ++i) submit("{\"n\":" + std::to_string(i) + "}");
  client.reset();
  ASSERT_TRUE(sink->wait_for_batches(2));
  const std::string ids[] = {session_id_at(start_ms), session_id_at(start_ms + 1000)};
  std::uint64_t next = 0;
  for (std::size_t b = 0; b < 2; ++b) {
    auto batch = sink->batch(b);
    ASSERT_EQ(batch.size(), per_session + 1u) << b;
    auto device = parse(batch[0]);
    EXPECT_EQ(device.find("session_id")->as_string(), ids[b]);
    EXPECT_EQ(device.find("data")->find("uuid") != nullptr, b == 1);
    for (std::size_t i = 1; i < batch.size(); ++i) {
      auto record = parse(batch[i]);
      EXPECT_EQ(record.find("session_id")->as_string(), ids[b]);
      EXPECT_EQ(record.find("data")->find("n")->as_u64(), next++);
    }
  }
}

// Records sent on an event loop's thread are handed over at the turn's end; the worker makes the
// same texts of them, in the order they were sent, as of records sent one by one.
TEST_F(WorkerFixture, RecordsSentInALoopTurnKeepTheirTextsAndOrder) {
  if (!runtime::PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  start();
  runtime::PolledContext polled;
  constexpr int per_turn = 40;
  for (int turn = 0; turn < 3; ++turn) {
    for (int i = 0; i < per_turn; ++i) {
      boost::asio::post(polled.io_context(), [this, n = turn * per_turn + i] {
        EXPECT_TRUE(client->submit(BeaconType::Request, "{\"n\":" + std::to_string(n) + "}"));
      });
    }
    polled.run_ready();
  }
  client.reset();  // the closing flush
  ASSERT_TRUE(sink->wait_for_batches(1));
  auto batch = sink->batch(0);
  ASSERT_EQ(batch.size(), 3u * per_turn + 1);
  const std::string prefix = R"({"timestamp":")" + std::to_string(start_ms) + R"(","session_id":")" +
                             session_id_at(start_ms) + R"(","type":"2","data":)";
  for (int n = 0; n < 3 * per_turn; ++n) EXPECT_EQ(batch[n + 1], prefix + "{\"n\":" + std::to_string(n) + "}}");
}

// Records alone sent in loop turns wait in the channel for the worker's next wake-up, whatever
// causes it, and reach that flush in their order, stamped with the time their turn handed them
// over rather than the time the worker took them.
TEST_F(WorkerFixture, RecordsHandedOverQuietlyReachTheNextFlush) {
  if (!runtime::PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  struct Case {
    const char* name;
    std::function<void(WorkerFixture&, runtime::PolledContext&)> wake;
    std::int64_t device_at;  // ms after the start: the flush's own stamp
  };
  const std::vector<Case> cases = {
      {"the flush tick", [](WorkerFixture& f, runtime::PolledContext&) { f.clock.advance(55s); }, 60'000},
      {"a rotation sent in a later turn",
       [](WorkerFixture& f, runtime::PolledContext& polled) {
         boost::asio::post(polled.io_context(), [&f] { EXPECT_TRUE(f.client->rotate()); });
         polled.run_ready();
       },
       5'000},
      {"the channel's close", [](WorkerFixture& f, runtime::PolledContext&) { f.client.reset(); }, 5'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = std::make_shared<FakeSink::Shared>();
    start();
    runtime::PolledContext polled;
    constexpr int per_turn = 3;
    for (int turn = 0; turn < 2; ++turn) {
      if (turn > 0) clock.advance(5s);
      for (int i = 0; i < per_turn; ++i) {
        boost::asio::post(polled.io_context(), [this, n = turn * per_turn + i] {
          EXPECT_TRUE(client->submit(BeaconType::Request, "{\"n\":" + std::to_string(n) + "}"));
        });
      }
      polled.run_ready();
    }
    c.wake(*this, polled);
    ASSERT_TRUE(sink->wait_for_batches(1));
    auto batch = sink->batch(0);
    ASSERT_EQ(batch.size(), 2u * per_turn + 1);
    EXPECT_EQ(parse(batch[0]).find("timestamp")->as_string(), std::to_string(start_ms + c.device_at));
    EXPECT_EQ(field(batch[0], "session_id"), session_id_at(start_ms));
    for (int n = 0; n < 2 * per_turn; ++n) {
      auto record = parse(batch[n + 1]);
      EXPECT_EQ(record.find("data")->find("n")->as_u64(), static_cast<std::uint64_t>(n));
      EXPECT_EQ(record.find("timestamp")->as_string(), std::to_string(start_ms + (n / per_turn) * 5'000)) << n;
    }
    stop();
  }
}

// The worker gives every record's text back once it has read it, the writers' next records are
// written into them, and the batch still carries what each said.
TEST_F(WorkerFixture, ReadRecordTextsGoBackToTheWriters) {
  start();
  while (take_record_buffer().capacity() > std::string().capacity()) {
  }
  std::set<const char*> written;
  for (int round = 0; round < 2; ++round) {
    // Every text of a round is taken before the first is sent: the worker gives back as it goes.
    std::vector<std::string> texts(40);
    for (int i = 0; i < 40; ++i) {
      auto& text = texts[i];
      text = take_record_buffer();
      if (round == 0) text.reserve(200);
      if (round == 1) EXPECT_TRUE(written.contains(text.data())) << i;
      text = "{\"n\":" + std::to_string(round * 40 + i) + "}";
      written.insert(text.data());
    }
    for (auto& text : texts) submit(std::move(text));
    ASSERT_TRUE(client->rotate());  // the flush comes after the worker gave back what it read
    ASSERT_TRUE(sink->wait_for_batches(round + 1));
    auto batch = sink->batch(round);
    ASSERT_EQ(batch.size(), 41u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(parse(batch[i + 1]).find("data")->find("n")->as_u64(), round * 40u + i);
  }
}

// Handed over quietly, the record that makes the thousandth still flushes at once.
TEST_F(WorkerFixture, QuietRecordsThatCompleteABatchFlushAtOnce) {
  if (!runtime::PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  start();
  runtime::PolledContext polled;
  auto turn = [&](int first, int count) {
    boost::asio::post(polled.io_context(), [this, first, count] {
      for (int n = first; n < first + count; ++n)
        EXPECT_TRUE(client->submit(BeaconType::Request, "{\"n\":" + std::to_string(n) + "}"));
    });
    polled.run_ready();
  };
  turn(0, 600);
  settle();  // the worker has queued them and waits again, 400 records short of a batch
  EXPECT_EQ(sink->batch_count(), 0u);
  turn(600, 400);  // nothing else wakes the worker, and the clock stands still
  ASSERT_TRUE(sink->wait_for_batches(1));
  auto batch = sink->batch(0);
  ASSERT_EQ(batch.size(), 1001u);
  EXPECT_EQ(parse(batch[1000]).find("data")->find("n")->as_u64(), 999u);
}

TEST_F(WorkerFixture, FailedSendKeepsRecordsAndPrunesTheOldest) {
  start();
  sink->results.push_back(SinkResult(std::unexpect, "boom"));
  for (int i = 0; i < 1000; ++i) submit("{\"n\":" + std::to_string(i) + "}");
  ASSERT_TRUE(sink->wait_for_batches(1));
  submit("{\"n\":\"extra\"}");
  settle();
  EXPECT_TRUE(capture.contains("fail to send beacons: boom"));

  clock.advance(60s);  // the timer's flush takes what is left
  ASSERT_TRUE(sink->wait_for_batches(2));
  auto batch = sink->batch(1);
  ASSERT_EQ(batch.size(), 502u);  // device record, records 500..999, the extra one
  EXPECT_EQ(field(batch[0], "type"), "0");
  EXPECT_EQ(parse(batch[1]).find("data")->find("n")->as_u64(), 500u);
  EXPECT_EQ(parse(batch[501]).find("data")->find("n")->as_string(), "extra");
}

TEST_F(WorkerFixture, SendThatOutlastsThirtySecondsIsAbandonedAndKept) {
  start();
  sink->hang = true;
  submit("{\"n\":1}");
  clock.advance(60s);
  ASSERT_TRUE(sink->wait_for_batches(1));
  {
    std::lock_guard lock(sink->mutex);
    sink->hang = false;
  }
  clock.advance(30s);
  for (int i = 0; i < 10000 && !capture.contains("send beacons timed out: 30s"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(capture.contains("send beacons timed out: 30s"));
  submit("{\"n\":2}");
  clock.advance(30s);  // the next tick, one period after the one that flushed
  ASSERT_TRUE(sink->wait_for_batches(2));
  EXPECT_EQ(sink->batch(1).size(), 3u);
}

TEST(PruneAfterFailure, DropsTheOldestFiveHundredFromAThousandOn) {
  for (auto [queued, left] : std::vector<std::pair<std::size_t, std::size_t>>{{999, 999}, {1000, 500}, {1200, 700}}) {
    BeaconBatch queue;
    for (std::size_t i = 0; i < queued; ++i) queue.push_back(std::to_string(i));
    prune_after_failure(queue);
    EXPECT_EQ(queue.size(), left) << queued;
    EXPECT_EQ(queue.back(), std::to_string(queued - 1));
    EXPECT_EQ(queue.front(), std::to_string(queued - left));
  }
}

// The timer's tick exactly 900 s after the last timed rotation keeps the session id; the next one
// rotates it: its batch is still headed by the old id, later records carry the new one.
TEST_F(WorkerFixture, TimedRotationAfterNineHundredSeconds) {
  start();
  const std::string first = session_id_at(start_ms);
  for (std::size_t tick = 1; tick <= 16; ++tick) {
    submit("{\"tick\":" + std::to_string(tick) + "}");
    settle();
    clock.advance(60s);
    ASSERT_TRUE(sink->wait_for_batches(tick)) << tick;
    auto batch = sink->batch(tick - 1);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(field(batch[0], "session_id"), first) << tick;
    EXPECT_EQ(field(batch[1], "session_id"), first) << tick;
  }
  const std::string second = session_id_at(start_ms + 960'000);
  EXPECT_NE(second, first);
  submit("{\"tick\":17}");
  settle();
  clock.advance(60s);
  ASSERT_TRUE(sink->wait_for_batches(17));
  auto batch = sink->batch(16);
  EXPECT_EQ(field(batch[0], "session_id"), second);
  EXPECT_EQ(field(batch[1], "session_id"), second);
}

TEST_F(WorkerFixture, RotateStartsANewIdAndSendsNothingWhenEmpty) {
  start();
  clock.advance(1ms);  // a new id needs a new stamp
  ASSERT_TRUE(client->rotate());
  submit("{}");
  ASSERT_TRUE(client->rotate());  // flushes under the id the record was stamped with
  ASSERT_TRUE(sink->wait_for_batches(1));
  auto batch = sink->batch(0);
  ASSERT_EQ(batch.size(), 2u);
  const std::string second = session_id_at(start_ms + 1);
  EXPECT_NE(second, session_id_at(start_ms));
  EXPECT_EQ(field(batch[0], "session_id"), second);
  EXPECT_EQ(field(batch[1], "session_id"), second);
  settle();
  EXPECT_EQ(sink->batch_count(), 1u);
  EXPECT_TRUE(capture.contains("rotate beacon session id"));
}

TEST_F(WorkerFixture, DeviceRecordFollowsUpdates) {
  start();
  ASSERT_TRUE(client->update_info({{"uuid", "u1"}, {"shop", "s"}}));
  submit("{}");
  ASSERT_TRUE(client->rotate());
  ASSERT_TRUE(sink->wait_for_batches(1));
  auto device = parse(sink->batch(0)[0]);
  EXPECT_EQ(device.find("type")->as_string(), "0");
  const auto* data = device.find("data");
  ASSERT_NE(data, nullptr);
  auto text = [&](std::string_view k) { return data->find(k) ? data->find(k)->as_string() : "<missing>"; };
  EXPECT_EQ(text("app_version"), "1.2.3");
  EXPECT_EQ(text("build_no"), "45");
  EXPECT_EQ(text("device_id"), "dev-1");
  EXPECT_EQ(text("platform"), "linux");
  EXPECT_EQ(text("os_version"), std::string("6.1 ") + std::string(build_processor_name()));
  EXPECT_EQ(text("lang"), "en");
  EXPECT_EQ(text("uuid"), "u1");
  EXPECT_EQ(data->as_object().back().key, "ext");
  const auto* ext = data->find("ext");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(json::to_text(*ext),
            R"({"app_id":"pro","engine":"v0.11.12-16-g94882d0f","env":"sit","model":"M1","shop":"s"})");

  ASSERT_TRUE(client->update_info({{"uuid", ""}}));
  submit("{}");
  ASSERT_TRUE(client->rotate());
  ASSERT_TRUE(sink->wait_for_batches(2));
  EXPECT_EQ(parse(sink->batch(1)[0]).find("data")->find("uuid"), nullptr);
}

TEST_F(WorkerFixture, WithoutDeviceAndOsInformation) {
  app::AppInfo bare;
  start(bare);
  submit("{}");
  client.reset();  // the closing flush
  ASSERT_TRUE(sink->wait_for_batches(1));
  auto batch = sink->batch(0);
  auto data = *parse(batch[0]).find("data");
  EXPECT_EQ(data.find("device_id")->as_string(), "");
  EXPECT_EQ(data.find("ext")->find("model")->as_string(), "");
  EXPECT_EQ(data.find("platform"), nullptr);
  EXPECT_EQ(data.find("os_version"), nullptr);
  EXPECT_EQ(field(batch[1], "session_id"), session_id_at(start_ms, ""));
  for (int i = 0; i < 10000 && !worker.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(capture.contains("exit beacon worker: NoOp"));
}

TEST(BeaconWorker, InvalidUrlEndsTheWorkerAndSendsComeBack) {
  log::LogCapture capture;
  auto [client, rx] = new_beacon_channel();
  auto worker = runtime::spawn(beacon_worker(app::BeaconHttp{"not a url"}, full_app(), std::move(rx)));
  for (int i = 0; i < 10000 && !worker.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  auto sent = client.submit(BeaconType::Request, "{}");
  ASSERT_FALSE(sent);
  EXPECT_EQ(std::get<BeaconSubmit>(sent.error()).data, "{}");
  EXPECT_EQ(beacon_config_debug(app::BeaconHttp{"https://c.test/p?key=k"}), "Http { url: \"https://c.test/p\" }");
  EXPECT_EQ(beacon_config_debug(app::BeaconNoOp{}), "NoOp");
}

}  // namespace
}  // namespace engine::api::beacon
