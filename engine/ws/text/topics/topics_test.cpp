/*
 * Checks the request JSON, the topic sets and the three topic operations. A table of cases runs
 * the operations over a loopback WebSocket server: it seeds the sets, runs one operation, then
 * compares the result, the frames received, the sets and a log line. The races need a release at
 * an exact moment inside a send, so they use a scripted sender with a hook. Resubscriptions run on
 * a controlled clock, which may be advanced only after the first frame has gone out and the pause
 * has armed its timer.
 */
#include "engine/ws/text/topics/topics.h"

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/api/http/error.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/test_support.h"
#include "engine/runtime/timer.h"
#include "engine/ws/text/topics/topics_test_support_impl.h"

namespace engine::ws::text::topics {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using mc::testing::WsServer;
using Topics = std::vector<std::string>;

// Expected frames come from request_json itself, so comparing them checks which topics go out and
// in what order; the literal text is pinned by the first test alone.
std::string sub(const Topics& t) { return request_json({RequestAction::sub, t}); }
std::string unsub(const Topics& t) { return request_json({RequestAction::unsub, t}); }

// Fills the sets directly, past the operations, so a case can start from a state such as a release
// left over from a failed send.
void seed(TextTopicState& state, const TopicSnapshot& sets) {
  auto locked = state.lock();
  for (const auto& t : sets.subscribed) locked.subscribed().insert(t);
  for (const auto& t : sets.pending_subscribe) locked.pending_subscribe().insert(t);
  for (const auto& t : sets.pending_unsubscribe) locked.pending_unsubscribe().insert(t);
}

std::vector<std::string> lines_of(const log::LogCapture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target == target) out.push_back(e.message);
  return out;
}

TEST(TextRequest, IsCompactJsonWithKeysInOrder) {
  EXPECT_EQ(sub({"news_v2", "private"}), R"({"a":"sub","p":{"topics":["news_v2","private"]}})");
  EXPECT_EQ(unsub({}), R"({"a":"unsub","p":{"topics":[]}})");
  // The expected side is a raw string, so its backslashes are real characters of the frame: quote,
  // backslash and newline are escaped, while the slash and the non-ASCII text go out as they are.
  EXPECT_EQ(sub({"a\"b\\c\n", "股票/港"}), R"({"a":"sub","p":{"topics":["a\"b\\c\n","股票/港"]}})");
}

TEST(TextRequest, MarketTopicsNeverReachTheTextSocket) {
  EXPECT_FALSE(is_text_subscribable_topic("quote/sub_market_time"));
  EXPECT_FALSE(is_text_subscribable_topic("quote/sub_market_clear"));
  // Near misses pass: a trailing space, a capital letter, a shorter name and the empty string.
  for (const char* kept : {"quote/sub_market_time ", "Quote/sub_market_time", "quote/sub_market", "", "news_v2"})
    EXPECT_TRUE(is_text_subscribable_topic(kept)) << kept;
  EXPECT_EQ(text_subscribable_topics({"private", "quote/sub_market_clear", "news_v2", "quote/sub_market_time"}),
            (Topics{"private", "news_v2"}));
}

TEST(TextTopicStateTest, KeepsInsertionOrderAndClears) {
  TextTopicState state;
  {
    auto locked = state.lock();
    // The second "a" changes nothing, giving c, a, b. Erasing "a" leaves c, b, and inserting it
    // again puts it at the end: c, b, a.
    for (const char* t : {"c", "a", "b", "a"}) locked.subscribed().insert(t);
    locked.subscribed().erase("a");
    locked.subscribed().insert("a");
    locked.pending_subscribe().insert("x");
    locked.pending_unsubscribe().insert("y");
  }
  EXPECT_EQ(state.snapshot(), (TopicSnapshot{{"c", "b", "a"}, {"x"}, {"y"}}));
  state.clear();
  EXPECT_EQ(state.snapshot(), TopicSnapshot{});
}

TEST(TextTopicStateTest, AHolderLeavingByAnExceptionPoisonsTheState) {
  TextTopicState state;
  try {
    // The guard has to live inside the try block, so that unwinding destroys it while the
    // exception is in flight; that marks the state, and the next lock, taken within clear(),
    // faults.
    auto locked = state.lock();
    locked.subscribed().insert("a");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  try {
    state.clear();
    ADD_FAILURE() << "a poisoned state must fault";
  } catch (const engine::Fault& f) {
    EXPECT_STREQ(f.what(), "poison");
  }
}

// One text socket on the loopback server, and a connection that may or may not be open.
struct TextSocket {
  WsServer server;
  // Built but not opened. Cases without a transport use it in this state, so their error comes
  // from sending on it and not from the null check in send_through_connection.
  connection::ConnectionPtr connection = drained_connection();

  void open() {
    auto url = api::http::Url::parse(server.url("/"));
    ASSERT_TRUE(url);
    // The URL is copied into the closure, so the source does not depend on the local variable.
    connection::UrlSource source = [u = *url]() -> api::http::AsyncResult<api::http::Url> { co_return u; };
    ASSERT_TRUE(runtime::run(connection::open_websocket(connection, source)).has_value());
  }
  TextFrameSend send() const {
    auto c = connection;
    return send_through_connection([c] { return c; });
  }
  // The body runs before the members are destroyed, so the server is still up while the connection
  // closes.
  ~TextSocket() { close_connection(connection); }
};

enum class Op { subscribe, unsubscribe, resubscribe };

// The topic operations on the sets and the text socket, from the edge cases that matter: what
// goes out, where the topics end up, and the one line that tells what happened.
TEST(TextTopics, OperationsSendFramesAndMoveTopics) {
  const std::string not_ready = "fail to subscribe: " + api::http::api_error_display(api::http::ws_not_ready_error());
  struct Case {
    const char* name;
    // Snapshots list subscribed, pending subscriptions and pending releases, in that order.
    TopicSnapshot before;
    Op op;
    Topics topics;
    bool up;
    bool result;
    // What the server must have received, in order; for a resubscription, an empty list also means
    // that no pause is expected.
    std::vector<std::string> frames;
    TopicSnapshot after;
    std::string line;  // a log line that must be there ("" none)
  };
  // One row traced: with releases "a" and "b" pending, subscribing "a" takes it out of the
  // releases, sends sub(["a"]) and promotes it. "b" stays pending, because a "sub" does not carry
  // releases; only the next "unsub" does.
  const std::vector<Case> cases = {
      {"a new topic goes out and is subscribed", {}, Op::subscribe, {"news_v2"}, true, true,
       {sub({"news_v2"})}, {{"news_v2"}, {}, {}}, R"(text ws subscribing: ["news_v2"])"},
      {"no transport: the topic stays pending", {}, Op::subscribe, {"news_v2"}, false, false,
       {}, {{}, {"news_v2"}, {}}, not_ready},
      {"a pending topic goes out with the next one", {{}, {"news_v2"}, {}}, Op::subscribe, {"private"}, true, true,
       {sub({"news_v2", "private"})}, {{"news_v2", "private"}, {}, {}}, R"(text ws subscribing: ["news_v2", "private"])"},
      {"a pending topic goes out with a topic-less command", {{"a"}, {"private"}, {}}, Op::subscribe, {}, true, true,
       {sub({"private"})}, {{"a", "private"}, {}, {}}, ""},
      {"an already subscribed topic is sent again", {{"news_v2"}, {}, {}}, Op::subscribe, {"news_v2"}, true, true,
       {sub({"news_v2"})}, {{"news_v2"}, {}, {}}, ""},
      {"nothing pending, nothing asked: nothing sent", {{"a"}, {}, {}}, Op::subscribe, {}, true, true,
       {}, {{"a"}, {}, {}}, ""},
      {"subscribing takes a topic out of pending releases", {{}, {}, {"a", "b"}}, Op::subscribe, {"a"}, true, true,
       {sub({"a"})}, {{"a"}, {}, {"b"}}, ""},
      {"a topic never subscribed is still released", {}, Op::unsubscribe, {"private"}, true, true,
       {unsub({"private"})}, {}, R"(text ws unsubscribing: ["private"])"},
      {"a release leaves the other topics", {{"a", "b"}, {"c"}, {}}, Op::unsubscribe, {"a", "c"}, true, true,
       {unsub({"a", "c"})}, {{"b"}, {}, {}}, ""},
      {"no transport: the release stays pending", {{"a"}, {}, {}}, Op::unsubscribe, {"a"}, false, false,
       {}, {{}, {}, {"a"}}, "fail to unsubscribe: " + api::http::api_error_display(api::http::ws_not_ready_error())},
      {"pending releases go out with the next one", {{}, {}, {"a"}}, Op::unsubscribe, {"b"}, true, true,
       {unsub({"a", "b"})}, {}, ""},
      {"resubscription: unsub, then sub, all subscribed", {{"news_v2"}, {"private"}, {"gone"}}, Op::resubscribe, {},
       true, true, {unsub({"news_v2", "private"}), sub({"news_v2", "private"})}, {{"news_v2", "private"}, {}, {"gone"}},
       R"(text ws resubscribing: ["news_v2", "private"])"},
      {"resubscription with nothing wanted sends nothing", {{}, {}, {"gone"}}, Op::resubscribe, {}, true, true,
       {}, {{}, {}, {"gone"}}, "resubscribe ws state: []"},
      {"resubscription without transport sends no sub", {{"a"}, {"b"}, {}}, Op::resubscribe, {}, false, false,
       {}, {{"a"}, {"b"}, {}}, "fail to resubscribe ws state: " + api::http::api_error_display(api::http::ws_not_ready_error())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so log lines, clock and frames of one case cannot satisfy another.
    log::LogCapture capture;
    runtime::ClockControl clock;
    TextSocket socket;
    if (c.up) socket.open();
    TextTopicState state;
    seed(state, c.before);
    bool result = false;
    switch (c.op) {
      case Op::subscribe: result = runtime::run(text_subscribe(state, socket.send(), c.topics)); break;
      case Op::unsubscribe: result = runtime::run(text_unsubscribe(state, socket.send(), c.topics)); break;
      case Op::resubscribe: {
        // Counted before the start, so timers that are already armed are not taken for the pause.
        const auto armed = runtime::armed_timers();
        auto done = runtime::start(text_resubscribe(state, socket.send()));
        // Only a row that sends frames reaches the pause. Without a transport the "unsub" fails,
        // and with nothing wanted the call returns at once, so waiting for a timer there would
        // fail.
        if (c.up && !c.frames.empty()) {
          ASSERT_TRUE(wait_for_text_frames(socket.server, 1));
          // Advancing before the timer is armed would be lost on it: the pause would then start
          // from the later time and need another 500 ms.
          ASSERT_TRUE(runtime::wait_for_armed_timers(armed + 1));
          EXPECT_EQ(text_frames(socket.server).size(), 1u) << "the sub waits for the clock";
          // 499 ms must not be enough, and the last 1 ms must be; the 20 ms of real time between
          // them give a premature end the chance to show.
          clock.advance(resubscribe_pause - 1ms);
          EXPECT_NE(done.wait_for(20ms), std::future_status::ready);
          clock.advance(1ms);
        }
        // A limit in real time against a hang; the wait ends as soon as the result is there.
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        result = done.get();
        break;
      }
    }
    EXPECT_EQ(result, c.result);
    // The operation can finish before the server has read its frame, so the count is awaited
    // before the exact comparison.
    if (!c.frames.empty()) {
      ASSERT_TRUE(wait_for_text_frames(socket.server, c.frames.size()));
    }
    EXPECT_EQ(text_frames(socket.server), c.frames);
    EXPECT_EQ(state.snapshot(), c.after);
    if (!c.line.empty()) EXPECT_TRUE(capture.contains(c.line)) << c.line;
    // Success without frames must not announce a request. Failed rows are left out because
    // send_request logs its line before it tries to send; "resubscribe ws state: []" goes to the
    // other target.
    if (c.frames.empty() && c.result)
      EXPECT_TRUE(lines_of(capture, client_log_target).empty());
  }
}

// A scripted text socket: records each frame and answers with the next result; a hook may act
// (release topics, say) while a frame is "on its way".
struct FakeSend {
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> frames;
    // Runs after the frame is recorded and before the send completes, which is the window the
    // races need.
    std::function<runtime::Task<void>(const std::string&)> during;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  TextFrameSend send() const {
    return [s = shared](std::string frame) -> api::http::AsyncResult<void> {
      std::function<runtime::Task<void>(const std::string&)> hook;
      {
        std::lock_guard lock(s->mutex);
        s->frames.push_back(frame);
        // Copied so that the mutex is free before the hook is awaited; a hook may suspend or send
        // through this same object, which would lock it again.
        hook = s->during;
      }
      if (hook) co_await hook(frame);
      co_return api::http::Result<void>();
    };
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(shared->mutex);
    return shared->frames;
  }
};

// A topic released while its "sub" is on the way is not promoted: it stays released and gets one
// more "unsub" once the "sub" is out, so neither the sets nor the gateway keep it.
TEST(TextTopics, ReleaseDuringTheSubscribeSendStaysReleased) {
  TextTopicState state;
  FakeSend socket;
  FakeSend other;  // the releasing task's own socket handle
  bool released = false;
  socket.shared->during = [&](const std::string& frame) -> runtime::Task<void> {
    // The follow-up "unsub" passes through this hook too, so only the expected "sub" may trigger
    // the release, and only once.
    if (released || frame != sub({"news_v2", "private"})) co_return;
    released = true;
    Topics topics{"private"};
    co_await text_unsubscribe(state, other.send(), std::move(topics));
  };
  EXPECT_TRUE(runtime::run(text_subscribe(state, socket.send(), {"news_v2", "private"})));
  // The release finishes inside the "sub": "private" leaves pending_subscribe and its own "unsub"
  // goes out through the other handle. Back in text_subscribe only "news_v2" is still pending and
  // gets promoted, and "private" gets the second "unsub" on the first handle.
  EXPECT_EQ(other.frames(), Topics{unsub({"private"})});
  EXPECT_EQ(socket.frames(), (Topics{sub({"news_v2", "private"}), unsub({"private"})}));
  EXPECT_EQ(state.snapshot(), (TopicSnapshot{{"news_v2"}, {}, {}}));

  // A released topic is not sent again by the next resubscription.
  FakeSend later;
  runtime::ClockControl clock;
  auto done = runtime::start(text_resubscribe(state, later.send()));
  ASSERT_TRUE(eventually([&] { return later.frames().size() == 1; }));
  // No connection is opened in this test, so the pause is the one timer to wait for.
  ASSERT_TRUE(runtime::wait_for_armed_timers(1));
  clock.advance(resubscribe_pause);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(later.frames(), (Topics{unsub({"news_v2"}), sub({"news_v2"})}));
}

// The same for a topic released while the resubscription's "sub" is on the way.
TEST(TextTopics, ReleaseDuringTheResubscribeSendStaysReleased) {
  TextTopicState state;
  seed(state, {{"a", "b"}, {}, {}});
  FakeSend socket;
  FakeSend other;
  socket.shared->during = [&](const std::string& frame) -> runtime::Task<void> {
    // Lets the opening "unsub" and the closing one pass; the release belongs inside the "sub".
    if (frame != sub({"a", "b"})) co_return;
    Topics topics{"b"};
    co_await text_unsubscribe(state, other.send(), std::move(topics));
  };
  runtime::ClockControl clock;
  auto done = runtime::start(text_resubscribe(state, socket.send()));
  ASSERT_TRUE(eventually([&] { return socket.frames().size() == 1; }));
  ASSERT_TRUE(runtime::wait_for_armed_timers(1));
  clock.advance(resubscribe_pause);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  // "b" passed the check after the pause, so the "sub" still names it. The check after the send
  // finds it released: "a" alone is promoted and "b" gets the closing "unsub".
  EXPECT_EQ(socket.frames(), (Topics{unsub({"a", "b"}), sub({"a", "b"}), unsub({"b"})}));
  EXPECT_EQ(state.snapshot(), (TopicSnapshot{{"a"}, {}, {}}));
}

// A topic released during the 500 ms wait is left out of the "sub"; one subscribed during it is
// not part of this resubscription and keeps its own request.
TEST(TextTopics, ReleaseDuringTheResubscribeWaitIsLeftOut) {
  log::LogCapture capture;
  runtime::ClockControl clock;
  TextSocket socket;
  socket.open();
  TextTopicState state;
  seed(state, {{"news_v2", "private"}, {}, {}});
  const auto armed = runtime::armed_timers();
  auto done = runtime::start(text_resubscribe(state, socket.send()));
  ASSERT_TRUE(wait_for_text_frames(socket.server, 1));
  ASSERT_TRUE(runtime::wait_for_armed_timers(armed + 1));
  // The clock stands still, so this release and the subscription after it both complete within the
  // pause.
  EXPECT_TRUE(runtime::run(text_unsubscribe(state, socket.send(), {"private"})));
  EXPECT_TRUE(runtime::run(text_subscribe(state, socket.send(), {"extra"})));
  clock.advance(resubscribe_pause);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get());
  ASSERT_TRUE(wait_for_text_frames(socket.server, 4));
  // The last "sub" names only "news_v2": "private" fails the check after the pause, and "extra" is
  // not in the list fixed at the start.
  EXPECT_EQ(text_frames(socket.server), (Topics{unsub({"news_v2", "private"}), unsub({"private"}), sub({"extra"}),
                                                sub({"news_v2"})}));
  EXPECT_EQ(state.snapshot(), (TopicSnapshot{{"news_v2", "extra"}, {}, {}}));
  // The line still names "private", because it is logged before the first send.
  EXPECT_TRUE(capture.contains(R"(resubscribe ws state: ["news_v2", "private"])"));
}

}  // namespace
}  // namespace engine::ws::text::topics
