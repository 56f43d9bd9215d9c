/*
 * Tests the user load and the logout against a TestBackend that plays the server and holds the
 * session store. Most tests run the coroutine to its end with runtime::run; the retry tests drive
 * it step by step through LoadOnContext, with a ClockControl in place of real waiting. Captured
 * log lines on the load's target serve both as a result to check and as the signal that a retry is
 * pending.
 */
#include "engine/components/user/load.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/components/user/test_backend.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/test_support.h"

namespace engine::components::user {
namespace {

using namespace std::chrono_literals;
using mc::testing::HttpReply;
using mc::testing::HttpRequest;
using testing::TestBackend;

// Keeps only the messages of one target, in the order captured, so lines logged by other parts of
// the engine do not disturb the counts.
std::vector<std::string> lines_of(const log::LogCapture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target == target) out.push_back(e.message);
  return out;
}

constexpr std::string_view target = "engine::components::user::user";

void run_end_session(bool qrn) {
  // The flag is a parameter and not a capture: a coroutine copies its parameters into its frame,
  // while captures stay in the lambda object, whose lifetime it would then depend on.
  runtime::run([](bool qrn) -> runtime::Task<int> {
    co_await end_session(qrn);
    co_return 0;
  }(qrn));
}

class LoadTest : public ::testing::Test {
 protected:
  TestBackend backend;
};

// A load run on a context of the test's own, so that the retry timer is armed by the time the
// warning before it is seen: the test clock then moves by exactly the wait.
struct LoadOnContext {
  // The completion handler keeps `this`, so the object must stay in place until the load is
  // finished. The load itself makes no progress before retry_after or finish runs the context.
  explicit LoadOnContext(api::http::HttpClientPtr client) {
    boost::asio::co_spawn(ctx, fetch_user_and_accounts(std::move(client), false),
                          [this](std::exception_ptr, api::http::Result<UserState> r) { state = std::move(r); });
  }
  // Runs until `count` warnings were logged, then moves the clock by the wait in two steps (an
  // attempt made early would carry the time of the first step).
  bool retry_after(const log::LogCapture& capture, std::size_t count, std::chrono::milliseconds wait,
                   runtime::ClockControl& clock) {
    // The load does not suspend between logging the warning and starting its wait. The count must
    // match exactly: with count 2, the first wait is over and the second attempt has failed.
    if (!runtime::run_until(ctx, [&] { return lines_of(capture, target).size() == count; })) return false;
    clock.advance(wait - 1ms);
    clock.advance(1ms);
    return true;
  }
  // Gives false if the load has not delivered a result; the result itself may be a state or an
  // error.
  bool finish() { return runtime::run_until(ctx, [&] { return state.has_value(); }); }

  boost::asio::io_context ctx;
  std::optional<api::http::Result<UserState>> state;
};

TEST_F(LoadTest, WithoutASessionTokenNothingIsSent) {
  for (bool present : {false, true}) {
    // The first round has no token at all and the second an empty one; both must end with the same
    // error.
    backend.store->values.erase("token");
    if (present) backend.store->values["token"] = "";
    auto r = runtime::run(fetch_user_and_accounts(backend.client(), false));
    ASSERT_FALSE(r.has_value());
    ASSERT_TRUE(r.error().is_other());
    EXPECT_EQ(r.error().as_other().code, api::http::ErrorCode::General);
    EXPECT_EQ(r.error().as_other().reason, "empty session");
  }
  EXPECT_EQ(backend.server.request_count(), 0u);
}

// Three failed attempts without an answer, then the answer: waits of 1, 2 and 3 s by the engine
// clock, one warning per failure, then the whole state.
TEST_F(LoadTest, RequestErrorsAreRetriedAfterOneTwoAndThreeSeconds) {
  runtime::ClockControl clock;
  // Taken after the ClockControl exists, so that all times compared below come from the clock the
  // test moves.
  const auto start = runtime::EngineClock::now();
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> arrivals;
  std::atomic<int> calls{0};
  backend.server.on("/v1/member/info", [&](const HttpRequest&) {
    {
      std::lock_guard lock(mutex);
      arrivals.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(runtime::EngineClock::now() - start));
    }
    // The counter gives 0, 1 and 2 for the dropped calls; the fourth call sees 3 and is answered.
    if (calls++ < 3) return HttpReply{.drop_without_reply = true};
    return TestBackend::ok(std::string(testing::member_json));
  });
  backend.server.on("/v3/account/list", TestBackend::ok(std::string(testing::account_list_json)));
  // The capture must exist before the load runs, because retry_after counts the warnings from the
  // first one on.
  log::LogCapture capture;

  LoadOnContext load(backend.client());
  // k is both the number of warnings to wait for and the seconds of the wait that follows: after
  // the second warning the clock moves by 2 s.
  for (std::size_t k = 1; k <= 3; ++k) ASSERT_TRUE(load.retry_after(capture, k, std::chrono::seconds(k), clock)) << k;
  ASSERT_TRUE(load.finish());
  auto& state = load.state;
  ASSERT_TRUE(state->has_value()) << api::http::describe(state->error());
  // The arrival times are running sums of the waits: 0, then 1, 1 + 2 = 3 and 3 + 3 = 6 seconds.
  EXPECT_EQ(arrivals, (std::vector<std::chrono::milliseconds>{0ms, 1000ms, 3000ms, 6000ms}));
  EXPECT_EQ((*state)->member.uuid, "u-1");
  EXPECT_EQ((*state)->member.country_code, 852);
  EXPECT_EQ((*state)->account_context, default_account_context());
  ASSERT_EQ((*state)->accounts.size(), 1u);
  EXPECT_TRUE((*state)->accounts.at({"zq", "a1"}).is_va);
  auto warnings = lines_of(capture, target);
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings) EXPECT_TRUE(w.starts_with("fetch user detail failed: request error")) << w;
}

// The sixtieth retry that fails ends the load with its error: 61 attempts, 1830 s of waits.
TEST_F(LoadTest, SixtyRetriesAtMost) {
  runtime::ClockControl clock;
  const auto start = runtime::EngineClock::now();
  backend.server.on("/v1/member/info", HttpReply{.drop_without_reply = true});
  log::LogCapture capture;
  LoadOnContext load(backend.client());
  // The loop serves the 60 waits. The failure after the last one starts no new wait, so finish
  // needs no further move of the clock.
  for (std::size_t k = 1; k <= 60; ++k) ASSERT_TRUE(load.retry_after(capture, k, std::chrono::seconds(k), clock)) << k;
  ASSERT_TRUE(load.finish());
  auto& state = load.state;
  ASSERT_FALSE(state->has_value());
  EXPECT_TRUE(state->error().is_request());
  EXPECT_EQ(backend.server.request_count(), 61u);
  // One more than the number of retries, since the last failure is logged before the limit is
  // checked.
  EXPECT_EQ(lines_of(capture, target).size(), 61u);
  // 1 + 2 + ... + 60 = 60 * 61 / 2 = 1830.
  EXPECT_EQ(runtime::EngineClock::now() - start, std::chrono::seconds(1830));
}

// Errors other than "request" end the load at once, without a retry or a warning.
TEST_F(LoadTest, OtherErrorsEndTheLoadAtOnce) {
  struct Case {
    std::string body;
    int status;
    std::function<void(const api::http::ApiError&)> check;
  };
  // In turn: an error code inside a 200 answer, a 503 whose body is not JSON, and a member answer
  // that arrives well but lacks `setting`. The last one fails in read_user, after the request
  // itself has succeeded.
  std::vector<Case> cases = {
      {R"({"code":401003,"message":"token expired","data":null})", 200,
       [](const api::http::ApiError& e) {
         // A failing ASSERT in this lambda leaves only the lambda; the checks after c.check in the
         // loop still run.
         ASSERT_TRUE(e.is_http());
         EXPECT_EQ(e.as_http().code, 401003);
       }},
      {"busy", 503, [](const api::http::ApiError& e) { EXPECT_TRUE(e.is_http()); }},
      {R"({"code":0,"message":"","data":{"member": {"uuid": "u", "member_id": "m", "nickname": "n", "email": "e",
          "mobile": "p", "country_code": 1}}})",
       200,
       [](const api::http::ApiError& e) {
         ASSERT_TRUE(e.is_other());
         EXPECT_EQ(e.as_other().code, api::http::ErrorCode::Unmarshal);
         EXPECT_EQ(e.as_other().reason, "fail to unmarshal json response: missing field `setting`");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new backend for each case, so that the request count covers this case alone.
    TestBackend local;
    local.server.on("/v1/member/info", HttpReply::json(c.body, c.status));
    log::LogCapture capture;
    auto r = runtime::run(fetch_user_and_accounts(local.client(), false));
    ASSERT_FALSE(r.has_value());
    c.check(r.error());
    EXPECT_EQ(local.server.request_count(), 1u);
    EXPECT_TRUE(lines_of(capture, target).empty());
  }
}

// The account list never fails the load: a failed or unreadable list leaves no accounts and one
// error line; the trading-terminal edition does not ask for it.
TEST_F(LoadTest, AccountListFailuresAndTheTradingTerminalEdition) {
  struct Case {
    std::optional<HttpReply> list;
    bool qrn;
    std::string line_start;  // empty: no line
  };
  // The last case offers a readable list on purpose: its accounts stay empty because the list is
  // not asked for, not because it could not be read.
  std::vector<Case> cases = {
      {HttpReply::json("down", 500), false, "fetch account list failed: HTTP response error"},
      {TestBackend::ok(R"({"status": [{"no": "1", "account_channel": "zq", "account_open": true, "aaid": null,
          "deposit": true, "mark": [], "account_type": "M", "setting": {}}]})"),
       false, "fetch account list failed: fail to unmarshal json response: invalid type: null"},
      {TestBackend::ok(std::string(testing::account_list_json)), true, ""},
  };
  for (const auto& c : cases) {
    TestBackend local;
    local.server.on("/v1/member/info", TestBackend::ok(std::string(testing::member_json)));
    local.server.on("/v3/account/list", *c.list);
    log::LogCapture capture;
    auto r = runtime::run(fetch_user_and_accounts(local.client(), c.qrn));
    ASSERT_TRUE(r.has_value()) << api::http::describe(r.error());
    EXPECT_TRUE(r->accounts.empty());
    EXPECT_EQ(r->member.uuid, "u-1");
    auto lines = lines_of(capture, target);
    if (c.line_start.empty()) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(local.server.request_count(), 1u);  // the member only
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
      // The member and the list, once each: the failed list is not asked for again.
      EXPECT_EQ(local.server.request_count(), 2u);
    }
  }
}

TEST_F(LoadTest, EndingTheSessionIgnoresTheAnswerAndClearsTheStore) {
  for (bool qrn : {false, true}) {
    TestBackend local;
    // end_session takes no client but uses the global one, so the backend is installed first; the
    // load tests hand over the client themselves.
    local.install();
    local.server.on("/v1/auth/logout", HttpReply::json("nope", 500));
    local.server.on("/admin-api/v2/auth/logout", HttpReply::json("nope", 500));
    run_end_session(qrn);
    auto requests = local.server.requests();
    // A logout answered with 500 is sent once and not repeated.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, qrn ? "DELETE" : "GET");
    EXPECT_EQ(requests[0].target, qrn ? "/admin-api/v2/auth/logout" : "/v1/auth/logout");
    EXPECT_TRUE(requests[0].body.empty());
    EXPECT_TRUE(local.store->values.empty());
  }
  // An unreachable back-end changes nothing of that.
  TestBackend local;
  local.install();
  // With the server stopped the logout request can get no answer at all, unlike the 500 above, and
  // the store must still end up empty.
  local.server.stop();
  run_end_session(false);
  EXPECT_TRUE(local.store->values.empty());
}

}  // namespace
}  // namespace engine::components::user
