/*
 * Checks the clock arithmetic directly and the synchronisation against a local HTTP server, with
 * the engine clock held at a fixed time. The plain tests call the pure functions and the offset
 * accessors; the fixture's tests choose a ping reply, start synchronisations and advance the
 * engine clock until they end. Results are read from the offset, the captured log messages and the
 * requests the server recorded. The offset and the recorded location updates are global to the
 * process, so the fixture resets both before each of its tests.
 */
#include "engine/api/clock/clock.h"

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/api/http/client.h"
#include "engine/api/service/api_service.h"
#include "engine/api/service/transport_service.h"
#include "engine/app/app_info.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/spawn.h"
#include "testing/http_server.h"

namespace engine::api::clock {
namespace {

using namespace std::chrono_literals;
using mc::testing::HttpReply;
using mc::testing::HttpServer;

// A fixed local time makes every expected offset an exact difference, with no dependence on the
// machine's clock.
constexpr std::int64_t local_epoch_seconds = 1'800'000'000;

// The information callback is a plain function pointer and cannot capture a fixture, so its
// records live in globals. The mutex is needed because the callback may run on a different thread
// from the test body.
std::mutex info_mutex;
std::vector<std::map<std::string, std::string>> info_updates;
void record_info(const std::map<std::string, std::string>& info) {
  std::lock_guard lock(info_mutex);
  info_updates.push_back(info);
}

std::size_t count_of(const log::LogCapture& capture, std::string_view message) {
  std::size_t n = 0;
  // Counts exact matches of the whole message; each comparison adds 0 or 1.
  for (const auto& e : capture.events()) n += e.message == message;
  return n;
}

// Two first users at start-up see the one clock, at offset 0.
TEST(ServerClock, FirstUsersSeeOffsetZero) {
  // Starting at -1 tells a thread that never wrote its result from one that read 0. Each thread
  // writes its own element and the test reads them only after both joins. The expectation needs
  // the offset to be at 0 when this test runs.
  std::int64_t seen[2] = {-1, -1};
  std::thread a([&] { seen[0] = clock_offset(); });
  std::thread b([&] { seen[1] = clock_offset(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], 0);
  EXPECT_EQ(seen[1], 0);
}

TEST(ServerClock, OffsetThreshold) {
  // 14 and 15 sit on either side of the threshold, in both directions: 14 s counts as no
  // difference, while 15 s is kept in full.
  struct Case {
    std::int64_t ahead;
    std::int64_t offset;
  } cases[] = {{0, 0}, {14, 0}, {-14, 0}, {15, 15}, {-15, -15}, {20, 20}, {-20, -20}, {86400, 86400}};
  for (const auto& c : cases)
    EXPECT_EQ(offset_for(static_cast<std::uint64_t>(local_epoch_seconds + c.ahead), local_epoch_seconds), c.offset) << c.ahead;
}

TEST(ServerClock, ReadsXNow) {
  // The table covers both ways of reading. Plain digits are converted exactly, while "1.8e9" and
  // "1e19" go through floating point. "1e19" is above the signed 64-bit maximum but below 2^64, so
  // it is accepted; "18446744073709551616" is 2^64 itself and is refused.
  struct Case {
    std::string text;
    std::optional<ServerTime> time;
  } cases[] = {
      {"1800000000", ServerTime{1800000000, 0}},
      {"1800000000.9", ServerTime{1800000000, 900000000}},
      {"1800000000.123456789", ServerTime{1800000000, 123456789}},
      {"1800000000.9999999996", ServerTime{1800000001, 0}},
      {"0.0000000005", ServerTime{0, 1}},
      {"1.8e9", ServerTime{1800000000, 0}},
      {"1e19", ServerTime{10000000000000000000ULL, 0}},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_x_now(c.text), c.time) << c.text;
}

TEST(ServerClock, AdjustedNowMovesByTheOffsetAndNeverOverflows) {
  runtime::ClockControl clock;
  clock.set_wall_time(runtime::WallTime(std::chrono::seconds(local_epoch_seconds)));
  set_clock_offset(20);
  EXPECT_EQ(adjusted_now(), std::chrono::seconds(local_epoch_seconds + 20));
  set_clock_offset(-20);
  EXPECT_EQ(adjusted_now(), std::chrono::seconds(local_epoch_seconds - 20));
  // Moves the clock to five seconds before the epoch, which must read as 0.
  set_clock_offset(-local_epoch_seconds - 5);
  EXPECT_EQ(adjusted_now(), std::chrono::nanoseconds(0));
  // The shift saturates at the maximum, and adding the local time then overflows, so the result
  // stays at the maximum.
  set_clock_offset(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(adjusted_now(), std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()));
  // The shift saturates at minus the maximum, about -9.2e18 ns. Added to 1.8e18 ns of local time
  // this is negative, so the result is 0.
  set_clock_offset(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(adjusted_now(), std::chrono::nanoseconds(0));
  // Puts the process-wide offset back so that it does not leak into later tests.
  set_clock_offset(0);
}

// Each test gets its own server, held clock and log capture. The usual order is answer_ping to
// choose the reply, then sync to run to the end, then the checks.
class SyncTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since the application information and the callback are process-wide
  // settings.
  static void SetUpTestSuite() {
    app::AppInfo info;
    info.version = "1";
    app::publish_app_info(info);
    install_info_update(&record_info);
  }

  SyncTest() {
    clock_.set_wall_time(runtime::WallTime(std::chrono::seconds(local_epoch_seconds)));
    set_clock_offset(0);
    {
      std::lock_guard lock(info_mutex);
      info_updates.clear();
    }
    // The handler picks up the reply when a request arrives, so a test can change the answer
    // between synchronisations without registering the path again.
    server_.on("/api/_ping", [this](const mc::testing::HttpRequest&) {
      std::lock_guard lock(reply_mutex_);
      return reply_;
    });
  }

  http::HttpClient client() { return http::set_base_url(http::new_http_client(), server_.url("/api")); }

  // Answers the ping with `x_now` (absent when empty) and the extra headers.
  void answer_ping(std::string x_now, std::vector<mc::testing::Header> extra = {}, int status = 200,
                   std::optional<mc::testing::Gate> hold = std::nullopt) {
    HttpReply reply = HttpReply::json(R"({"code":0,"data":{}})", status);
    // An empty text leaves the header out altogether, which is how a test gets an answer without a
    // server time.
    if (!x_now.empty()) reply.headers.emplace_back("X-Now", x_now);
    for (auto& h : extra) reply.headers.push_back(h);
    // With a gate the reply is held until the test opens it, which keeps a ping under way for as
    // long as the test needs.
    reply.hold_head = hold;
    std::lock_guard lock(reply_mutex_);
    reply_ = reply;
  }

  // Starts `count` synchronisations, then moves the engine clock until all of them ended.
  void sync(const http::HttpClient& c, int count = 1, std::function<void()> before_clock = {}) {
    std::vector<std::future<void>> done;
    for (int i = 0; i < count; ++i) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      // The lambda captures nothing and takes its state as parameters: the promise is copied into
      // the coroutine frame, which outlives the lambda object. The client is only referenced, so
      // it has to live until the synchronisation ends; a temporary passed to sync lasts until sync
      // returns.
      runtime::spawn([](const http::HttpClient& c, std::shared_ptr<std::promise<void>> p) -> runtime::Task<void> {
        co_await sync_server_clock(c);
        p->set_value();
      }(c, p))
          .detach();
    }
    // Runs while the synchronisations are under way and the engine clock still stands, so their
    // timed waits cannot finish yet.
    if (before_clock) before_clock();
    for (auto& f : done) {
      // Each round waits up to 2 ms of real time, then moves the engine clock by 5 ms, so the 100
      // ms pause after a ping answer takes 20 steps. The bound on rounds turns a hang into a
      // failed assertion.
      for (int i = 0; i < 5000 && f.wait_for(2ms) != std::future_status::ready; ++i) clock_.advance(5ms);
      ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
    }
  }

  runtime::ClockControl clock_;
  // This mutex and the reply are declared before the server, so they are destroyed after it and
  // outlive the handler that uses them.
  std::mutex reply_mutex_;
  HttpReply reply_;
  HttpServer server_;
  log::LogCapture capture_;
};

TEST_F(SyncTest, SetsTheOffsetFromXNow) {
  auto c = client();
  struct Case {
    std::string x_now;
    std::int64_t offset;
  } cases[] = {
      {std::to_string(local_epoch_seconds + 14), 0},
      {std::to_string(local_epoch_seconds + 20), 20},
      {std::to_string(local_epoch_seconds - 20), -20},
      {std::to_string(local_epoch_seconds + 20) + ".9", 20},
  };
  for (const auto& k : cases) {
    capture_.clear();
    // 99 matches no expected result, so a synchronisation that fails to store anything, even a 0,
    // is noticed.
    set_clock_offset(99);
    answer_ping(k.x_now);
    sync(c);
    EXPECT_EQ(clock_offset(), k.offset) << k.x_now;
    EXPECT_EQ(count_of(capture_, fmt::format("set clock offset: {} secs", k.offset)), 1u) << k.x_now;
  }
  EXPECT_EQ(server_.requests().back().path(), "/api/_ping");
  EXPECT_EQ(server_.requests().back().header("x-engine-version"), "v0.11.12-16-g94882d0f");
}

TEST_F(SyncTest, ForwardsTheNetworkLocation) {
  answer_ping(std::to_string(local_epoch_seconds), {{"X-Ip-City", "Singapore"}});
  sync(client());
  std::lock_guard lock(info_mutex);
  ASSERT_EQ(info_updates.size(), 1u);
  // Only the header that was sent appears; the absent address and region must not show up as empty
  // entries.
  EXPECT_EQ(info_updates[0], (std::map<std::string, std::string>{{"city", "Singapore"}}));
}

// Three failures in turn: no time header, a header that is not a number, and an error status whose
// valid time header must be ignored. The capture is not cleared between them, so the count grows
// from 1 to 3 while the offset stays at 30.
TEST_F(SyncTest, FailuresKeepTheOffset) {
  auto c = client();
  set_clock_offset(30);
  answer_ping("");
  sync(c);
  EXPECT_EQ(count_of(capture_, "fail to query ping offset"), 1u);
  answer_ping("soon");
  sync(c);
  EXPECT_EQ(count_of(capture_, "fail to query ping offset"), 2u);
  answer_ping(std::to_string(local_epoch_seconds), {}, 503);
  sync(c);
  EXPECT_EQ(count_of(capture_, "fail to query ping offset"), 3u);
  bool logged = false;
  for (const auto& e : capture_.events()) logged |= e.message.starts_with("ping request failed: Http(HttpError { status: 503");
  EXPECT_TRUE(logged);
  EXPECT_EQ(clock_offset(), 30);
}

TEST_F(SyncTest, ConcurrentSynchronisationsSendOnePing) {
  mc::testing::Gate gate;
  answer_ping(std::to_string(local_epoch_seconds + 40), {}, 200, gate);
  auto c = client();
  sync(c, 3, [&] {
    // Keeps the reply back until both other callers have logged that they joined, so all three
    // overlap. The wait uses real time because the engine clock is not moving here.
    for (int i = 0; i < 5000 && count_of(capture_, "deduplicated: ping") < 2; ++i) std::this_thread::sleep_for(1ms);
    gate.open();
  });
  EXPECT_EQ(server_.request_count(), 1u);
  // One message for three callers shows that only the one whose query ran stored the offset.
  EXPECT_EQ(count_of(capture_, "set clock offset: 40 secs"), 1u);
  EXPECT_EQ(clock_offset(), 40);
}

TEST_F(SyncTest, ThePipelinesClockCorrectionJoinsThePingUnderWay) {
  // The first client's synchronisation is still waiting for a slow "_ping" when a signed request
  // meets 403204: its correction waits for that same ping instead of sending one of its own.
  mc::testing::Gate gate;
  answer_ping(std::to_string(local_epoch_seconds + 40), {}, 200, gate);
  // The signed request is refused once for its time stamp and succeeds when repeated after the
  // correction.
  server_.on("/api/v1/x", mc::testing::in_turn({HttpReply::json(R"({"code":403204,"message":"time"})"),
                                                HttpReply::json(R"({"code":0,"data":{"ok":1}})")}));
  service::ApiServiceOptions options;
  options.app_key = "k";
  options.app_secret = "s";
  auto signing = std::make_unique<service::ApiService>(
      std::make_unique<service::TransportService>(helper::tls::build_api_client({}).build()), options);
  const http::HttpClient signed_client = http::set_service(client(), std::move(signing));
  auto answer = std::make_shared<std::promise<bool>>();
  auto answered = answer->get_future();
  sync(client(), 1, [&] {
    ASSERT_TRUE(server_.wait_for_requests(1));  // the first synchronisation's ping is in flight
    runtime::spawn([](const http::HttpClient& c, std::shared_ptr<std::promise<bool>> p) -> runtime::Task<void> {
      auto r = co_await http::http_get(c, "/v1/x", util::json::Value(nullptr), http::default_request_options());
      p->set_value(r.has_value());
    }(signed_client, answer))
        .detach();
    // One joiner is expected this time: the correction started by the signed request.
    for (int i = 0; i < 5000 && count_of(capture_, "deduplicated: ping") < 1; ++i) std::this_thread::sleep_for(1ms);
    gate.open();
  });
  // sync waited only for the first synchronisation, so the signed request may still need engine
  // time to finish its repeat.
  for (int i = 0; i < 5000 && answered.wait_for(2ms) != std::future_status::ready; ++i) clock_.advance(5ms);
  ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(answered.get());
  std::size_t pings = 0;
  // The server also records the calls to "/api/v1/x", so pings are picked out by path.
  for (const auto& r : server_.requests()) pings += r.path() == "/api/_ping";
  EXPECT_EQ(pings, 1u);
  EXPECT_EQ(count_of(capture_, "set clock offset: 40 secs"), 1u);
  EXPECT_EQ(clock_offset(), 40);
}

}  // namespace
}  // namespace engine::api::clock
