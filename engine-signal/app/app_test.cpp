/*
 * Exercises the App through its public functions: creation and release, polling, mounting,
 * refreshing and account events. The helpers at the top block on one coroutine each, so a test
 * reads as a sequence of finished calls, while `rt::start` is used where a poll or a send must
 * stay pending. Component tasks run on their own after a mount returns, so their effects are
 * awaited with `eventually` on the stub's `started`, `live` and `runs` counters. The fan-out hook
 * and the account-event broadcast are process-wide and shared by the tests; queues and mounted
 * components belong to one App.
 */
#include "engine-signal/app/app.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine-signal/app/account_events.h"
#include "engine-signal/app/app_test_support.h"
#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"

namespace engine_signal::app {
namespace {

using testing::AppFixture;
using testing::eventually;
using testing::StubView;

// `run` tells two views of one aaid apart; it shows up in the JSON as {"run":3}.
AppMessage view(std::string aaid, int run) { return std::make_shared<StubView>(std::move(aaid), run); }
// The props are fixed, so the expected JSON of an error depends only on its kind and text.
AppMessage error(ErrorKind kind, std::string text = "") {
  return ErrorEvent{kind, std::move(text), Props{"zq", "a", false}};
}

// Blocks until the poll has an answer, so the queue must hold a message or get one from elsewhere;
// with an empty queue use `rt::start` instead.
std::vector<std::string> poll(const std::shared_ptr<App>& app) { return rt::run(poll_app_messages(app)); }

MountComponent mount_message(std::string uuid, std::string aaid, bool disable_cashes = false,
                             std::string channel = "zq") {
  return MountComponent{std::move(uuid), ComponentKind::portfolio, std::move(channel), std::move(aaid), disable_cashes};
}

void mount(const std::shared_ptr<App>& app, MountComponent m) {
  // The arguments are coroutine parameters rather than captures: parameters are kept in the
  // coroutine's frame, captures only in the lambda object.
  rt::run([](std::shared_ptr<App> app, MountComponent m) -> rt::Task<int> {
    co_await mount_app_component(std::move(app), std::move(m));
    co_return 0;
  }(app, std::move(m)));
}

// Returns once the selected entries have been run, which means their tasks were started or asked
// to run again, not that those tasks have finished.
void refresh(const std::shared_ptr<App>& app, Refresh r) {
  rt::run([](std::shared_ptr<App> app, Refresh r) -> rt::Task<int> {
    co_await refresh_app(std::move(app), std::move(r));
    co_return 0;
  }(app, std::move(r)));
}

class AppTest : public AppFixture {};

// Installed before any App of this program is made.
std::atomic<int> fanout_starts{0};
// Initialised before main, because `create_app` reads the hook once per process and whichever test
// comes first would use that one chance.
const bool fanout_hook_installed = [] {
  install_stock_fanout_start([] { ++fanout_starts; });
  return true;
}();

TEST_F(AppTest, EveryAppIsIndependentAndTheFanOutStartsOnce) {
  ASSERT_TRUE(fanout_hook_installed);
  auto first = create_app();
  auto second = create_app();
  // Holds in any test order: earlier Apps of the process share the same once flag, so the count is
  // 1 however many were made.
  EXPECT_EQ(fanout_starts.load(), 1);
  EXPECT_FALSE(first->signal().user_state().same_cell(second->signal().user_state()));
  ASSERT_TRUE(first->signal().message_sender().try_send(error(ErrorKind::token_required)));
  EXPECT_EQ(poll(first).size(), 1u);
  // The first App has already been given a message and polled. This poll stays pending until the
  // second App's own queue gets one, which shows that the queues are separate.
  auto pending = rt::start(poll_app_messages(second));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(second->signal().message_sender().try_send(error(ErrorKind::token_required)));
  EXPECT_EQ(pending.get().size(), 1u);
}

TEST_F(AppTest, PollKeepsErrorsInOrderAndTheNewestViewPerAaid) {
  auto app = create_app();
  auto tx = app->signal().message_sender();
  struct Case {
    std::vector<AppMessage> batch;
    std::vector<std::string> elements;  // the portfolio element compared as a set of members
  };
  // In the first case six messages become three elements: the two errors in arrival order,
  // although views lie between them, then one portfolio element where a1 keeps run 3 of 1, 2 and
  // 3, and a2 has run 4.
  std::vector<Case> cases = {
      {{view("a1", 1), view("a1", 2), error(ErrorKind::token_required), view("a1", 3), view("a2", 4),
        error(ErrorKind::trade_account_limited, "no")},
       {R"({"error":{"type":"token_required","props":{"account_channel":"zq","aaid":"a","disable_cashes":false}}})",
        R"({"error":{"type":"trade_account_limited","message":"no","props":{"account_channel":"zq","aaid":"a","disable_cashes":false}}})",
        "portfolio a1:{\"run\":3} a2:{\"run\":4}"}},
      {{error(ErrorKind::token_required)},
       {R"({"error":{"type":"token_required","props":{"account_channel":"zq","aaid":"a","disable_cashes":false}}})"}},
      {{view("a1", 5), view("a1", 6)}, {"portfolio a1:{\"run\":6}"}},
  };
  for (auto& c : cases) {
    // The whole batch is queued before the poll starts, so a single poll takes it and nothing is
    // left for the next case.
    for (auto& m : c.batch) ASSERT_TRUE(tx.try_send(std::move(m)));
    auto elements = poll(app);
    ASSERT_EQ(elements.size(), c.elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!c.elements[i].starts_with("portfolio")) {
        EXPECT_EQ(elements[i], c.elements[i]);
        continue;
      }
      // Member order is unspecified: both orders are accepted.
      std::vector<std::string> members;
      // Skips "portfolio ", ten characters. The rest is split at spaces, so a member's text must
      // not contain one.
      std::string rest = c.elements[i].substr(10);
      for (std::size_t p = 0; p < rest.size();) {
        auto q = rest.find(' ', p);
        members.push_back(rest.substr(p, q == std::string::npos ? q : q - p));
        p = q == std::string::npos ? rest.size() : q + 1;
      }
      // Quotes the part before the first colon: a1:{"run":3} becomes "a1":{"run":3}.
      auto member = [](const std::string& m) {
        auto colon = m.find(':');
        return "\"" + m.substr(0, colon) + "\"" + m.substr(colon);
      };
      // Forward and reverse are all the orders there are for one or two members; a case with three
      // would need more permutations.
      std::string forward = R"({"portfolio":{)";
      std::string backward = forward;
      for (std::size_t k = 0; k < members.size(); ++k) {
        forward += (k ? "," : "") + member(members[k]);
        backward += (k ? "," : "") + member(members[members.size() - 1 - k]);
      }
      forward += "}}";
      backward += "}}";
      EXPECT_TRUE(elements[i] == forward || elements[i] == backward) << elements[i];
    }
  }
  // The elements are already JSON and are joined as they stand, without quoting.
  EXPECT_EQ(join_poll_result({"1", "{}"}), "[1,{}]");
}

TEST_F(AppTest, PollWaitsForAMessageAndOnePollDrainsAFullQueue) {
  auto app = create_app();
  auto tx = app->signal().message_sender();
  auto pending = rt::start(poll_app_messages(app));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(tx.try_send(error(ErrorKind::token_required)));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(pending.get().size(), 1u);

  // Fills the queue to its capacity, so the send below finds no room until the poll has taken
  // something.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(tx.try_send(error(ErrorKind::token_required)));
  // A component waiting for room queues once the poll took the batch.
  auto waiting = rt::start([](rt::Sender<AppMessage> tx) -> rt::Task<bool> {
    AppMessage m = error(ErrorKind::trade_token_required, "zq");
    co_return (co_await tx.send(std::move(m))).has_value();
  }(tx));
  // The batch limit equals the capacity. Even if the waiting error slips into the queue during the
  // drain, it stays out of this batch and is left for the next poll.
  EXPECT_EQ(poll(app).size(), 1024u);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  auto next = poll(app);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].find("trade_token_required"), std::string::npos);
}

// Polls are served one at a time: whichever takes the lock first gets the first message, and the
// other gets only what comes after that batch.
TEST_F(AppTest, ConcurrentPollsTakeTurns) {
  auto app = create_app();
  auto tx = app->signal().message_sender();
  std::vector<std::future<std::vector<std::string>>> polls;
  // Both polls start on an empty queue: one holds the receiver's token and waits for a message,
  // the other waits for the token.
  polls.push_back(rt::start(poll_app_messages(app)));
  polls.push_back(rt::start(poll_app_messages(app)));
  ASSERT_TRUE(tx.try_send(error(ErrorKind::token_required)));
  auto ready = [&](std::size_t i) { return polls[i].wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(eventually([&] { return ready(0) || ready(1); }));
  // Which poll got the token first is unspecified, so the finished one is looked up and the other
  // is addressed as `1 - done`.
  std::size_t done = ready(0) ? 0 : 1;
  auto batch = polls[done].get();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_NE(batch[0].find("token_required"), std::string::npos);
  EXPECT_FALSE(ready(1 - done));
  // A different kind, so the second batch can be told from the first: "trade_token_required" does
  // not occur in the first error's text.
  ASSERT_TRUE(tx.try_send(error(ErrorKind::trade_token_required, "zq")));
  ASSERT_EQ(polls[1 - done].wait_for(std::chrono::seconds(20)), std::future_status::ready);
  batch = polls[1 - done].get();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_NE(batch[0].find("trade_token_required"), std::string::npos);
}

TEST_F(AppTest, ReleaseOffersAppExitAndLogsWhenTheQueueIsFull) {
  // With room, app_exit enters the queue and nothing is logged; with 1024 messages queued the
  // offer fails and leaves exactly one line.
  for (bool full : {false, true}) {
    engine::log::LogCapture capture;
    auto app = create_app();
    auto tx = app->signal().message_sender();
    if (full) {
      for (int i = 0; i < 1024; ++i) ASSERT_TRUE(tx.try_send(error(ErrorKind::token_required)));
    }
    // Drops the only strong reference, since the event listener holds a weak one; the destructor
    // therefore runs here, before the captured lines are counted.
    app.reset();
    int lines = 0;
    for (const auto& e : capture.events()) lines += e.message == "fail to drop signal app" && e.target == "engine_signal::app";
    EXPECT_EQ(lines, full ? 1 : 0);
    // The queue is closed for the components that still hold a sender.
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST_F(AppTest, MountKeepsReplacesOrCreatesEntries) {
  auto app = create_app();
  auto& signal = app->signal();
  // Returns a copy of the entry, so the map's lock is released at once. The copy also holds a
  // handle of the props cell, which keeps that cell alive until the copy is reset.
  auto entry = [&](const std::string& uuid) {
    auto map = signal.components().read();
    auto it = map->entries.find(uuid);
    return it == map->entries.end() ? std::optional<MountedComponent>() : std::optional<MountedComponent>(it->second);
  };

  mount(app, mount_message("u1", "a1"));
  ASSERT_TRUE(eventually([&] { return stub->runs == 1; }));
  auto first = entry("u1");
  ASSERT_TRUE(first);
  // The task has to be listening before the equal mount below; with no listener that mount would
  // replace the entry instead of keeping it.
  ASSERT_TRUE(eventually([&] { return first->dispose.listener_count() == 1; }));

  // Equal properties while the task listens: nothing starts, the cell stays.
  engine::log::LogCapture capture;
  mount(app, mount_message("u1", "a1"));
  EXPECT_TRUE(capture.contains(R"(mount u1 with component Portfolio(Props { account_channel: "zq", aaid: "a1", disable_cashes: false }))"));
  EXPECT_TRUE(entry("u1")->component.props.same_cell(first->component.props));

  // Another disable_cashes is other properties: a new cell, the same signal; the old task ends
  // with its cell, the new one starts.
  mount(app, mount_message("u1", "a1", true));
  auto second = entry("u1");
  EXPECT_FALSE(second->component.props.same_cell(first->component.props));
  EXPECT_TRUE(second->dispose.same_signal(first->dispose));
  // `first` still holds the old props cell. Without this reset the old task's watch would not end
  // and `live` would stay at 2.
  first.reset();
  ASSERT_TRUE(eventually([&] { return stub->started == 2 && stub->live == 1; }, std::chrono::seconds(3))) << stub->started << " " << stub->live;

  // Unmounted: the task ends; a new mount of the uuid gets a new signal.
  auto second_signal = second->dispose;
  // Dropped for the same reason before the unmount; `second_signal` keeps just the dispose sender
  // for the later comparison.
  second.reset();
  unmount_components(signal, std::string("u1"));
  ASSERT_TRUE(eventually([&] { return stub->live == 0; }));
  EXPECT_FALSE(entry("u1"));
  mount(app, mount_message("u1", "a1"));
  // The unmount erased the entry together with its signal and slot, so this mount starts from
  // nothing.
  EXPECT_FALSE(entry("u1")->dispose.same_signal(second_signal));
  ASSERT_TRUE(eventually([&] { return stub->live == 1; }));
  unmount_components(signal, std::nullopt);
  ASSERT_TRUE(eventually([&] { return stub->live == 0; }));
}

// A run of an entry whose task is live asks that task to run again instead of starting another.
TEST_F(AppTest, RefreshesKeepOneLiveTaskPerEntry) {
  auto app = create_app();
  mount(app, mount_message("u1", "a1"));
  ASSERT_TRUE(eventually([&] { return stub->runs == 1; }));
  for (int i = 0; i < 200; ++i) refresh(app, Refresh{ComponentKind::portfolio, std::string("u1"), std::nullopt});
  // A lower bound, because how many of the 200 requests the task has served by now depends on
  // timing. The exact checks are the ones below: one task started and still one live.
  ASSERT_TRUE(eventually([&] { return stub->runs >= 2; }));
  EXPECT_EQ(stub->live, 1);
  EXPECT_EQ(stub->started, 1);
  // One exchange-rate load for the channel, however many runs.
  EXPECT_EQ(requests_to("/v3/portfolio/asset/getexchangerates"), 1u);
}

TEST_F(AppTest, AnUnmountAfterTheMountCallWinsAndControlBytesAreRefused) {
  auto app = create_app();
  auto& signal = app->signal();
  // On a new App the ticket is 1 and the unmount gets 2. As a mount is in flight, the unmount is
  // recorded for "u1", and the mount task finds 2 > 1 and returns without an entry.
  auto ticket = begin_mount(signal);
  unmount_components(signal, std::string("u1"));
  rt::run([](std::shared_ptr<App> app, std::uint64_t ticket) -> rt::Task<int> {
    co_await mount_app_component(std::move(app), mount_message("u1", "a1"), ticket);
    co_return 0;
  }(app, ticket));
  EXPECT_TRUE(signal.components().read()->entries.empty());
  // A later mount of the uuid mounts.
  mount(app, mount_message("u1", "a1"));
  // Each `read()` guard is a temporary released at the end of its statement, so the following
  // mount can take the write lock.
  EXPECT_EQ(signal.components().read()->entries.size(), 1u);
  // The last mount in flight clears the records on its way out, so old unmounts do not pile up.
  EXPECT_TRUE(signal.components().read()->unmounted.empty());

  engine::log::LogCapture capture;
  // The line break in the aaid gets the mount refused with one warning and no entry. The loop
  // below checks that no log line carries the break unescaped, the debug line with the props
  // included.
  mount(app, mount_message("u2", "a1\r\nx-evil: 1"));
  EXPECT_EQ(signal.components().read()->entries.count("u2"), 0u);
  int warnings = 0;
  for (const auto& e : capture.events()) warnings += e.level == engine::log::Level::warn;
  EXPECT_EQ(warnings, 1);
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
  unmount_components(signal, std::nullopt);
}

TEST_F(AppTest, RefreshSelectionAndAccountEvents) {
  auto app = create_app();
  mount(app, mount_message("u1", "a1"));
  mount(app, mount_message("u2", "a2"));
  mount(app, mount_message("u3", "a2"));
  ASSERT_TRUE(eventually([&] { return stub->runs == 3; }));
  struct Step {
    std::function<void()> act;
    // The running total over all three components, not the increase of the step.
    int runs_after;
  };
  auto account_event = [](AccountEvent e) { (void)engine::ws::text::private_event_channel().send(std::move(e)); };
  // From 3: the unknown uuid adds nothing although a1 exists, u1 runs despite the aaid a2 (4), a2
  // selects u2 and u3 (6), a9 selects nobody (6), and no filter runs all three (9).
  std::vector<Step> steps = {
      {[&] { refresh(app, Refresh{ComponentKind::portfolio, std::string("nope"), std::string("a1")}); }, 3},
      {[&] { refresh(app, Refresh{ComponentKind::portfolio, std::string("u1"), std::string("a2")}); }, 4},
      {[&] { refresh(app, Refresh{ComponentKind::portfolio, std::nullopt, std::string("a2")}); }, 6},
      {[&] { refresh(app, Refresh{ComponentKind::portfolio, std::nullopt, std::string("a9")}); }, 6},
      {[&] { refresh(app, Refresh{ComponentKind::portfolio, std::nullopt, std::nullopt}); }, 9},
      // Events are handled in order: the ignored kinds first, then one that refreshes a1 only.
      {[&] {
         account_event(HoldingsChanged{"zq", std::string("a2")});
         account_event(WatchlistChanged{"add", 7});
         account_event(engine::ws::text::MarketClear{});
         // The channel "other" differs from the mounted "zq", yet u1 runs again, because the
         // listener passes on only the aaid.
         account_event(AccountChanged{"other", std::string("a1")});
       },
       10},
      {[&] { account_event(AccountChanged{"zq", std::nullopt}); }, 13},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].act();
    ASSERT_TRUE(eventually([&] { return stub->runs >= steps[i].runs_after; }));
    // Exact, after the wait for at least that many. As the totals carry over, a surplus run that
    // comes late makes a following step fail.
    EXPECT_EQ(stub->runs, steps[i].runs_after);
  }
  EXPECT_EQ(stub->live, 3);
  unmount_components(app->signal(), std::nullopt);
}

TEST_F(AppTest, AnEventSentBeforeCreationIsNotSeen) {
  auto early = create_app();  // keeps the broadcast subscribed, so the event is kept in the ring
  mount(early, mount_message("e1", "a5"));
  ASSERT_TRUE(eventually([&] { return stub->runs == 1; }));
  (void)engine::ws::text::private_event_channel().send(AccountChanged{"zq", std::string("a5")});
  // Waits until the first App has handled the event, so it was clearly sent before the second App
  // subscribed.
  ASSERT_TRUE(eventually([&] { return stub->runs == 2; }));
  auto app = create_app();
  mount(app, mount_message("u1", "a5"));
  ASSERT_TRUE(eventually([&] { return stub->runs == 3; }));
  (void)engine::ws::text::private_event_channel().send(AccountChanged{"zq", std::string("a5")});
  ASSERT_TRUE(eventually([&] { return stub->runs == 5; }));  // one re-run in each App, not two in the new one
  // Each App has its own component map, so both are emptied.
  unmount_components(app->signal(), std::nullopt);
  unmount_components(early->signal(), std::nullopt);
}

}  // namespace
}  // namespace engine_signal::app
