#include "engine/ws/text/receive/receive_loop.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"

namespace engine::ws::text {
namespace {

using namespace std::chrono_literals;
using binary::PushEvent;
using transport::TransportEvent;
namespace asio = boost::asio;

// A fake dispatch: "member" is the member-info notice, "bad" an unreadable message, "acct:<id>" an
// event whose private handler queues an account change for <id>; anything else an event of that
// type.
std::expected<PushEvent, TextDispatchError> fake_dispatch(std::string text) {
  if (text == "member") return std::unexpected(TextDispatchError{TextDispatchError::Kind::MemberInfoMissing, ""});
  if (text == "bad") return std::unexpected(TextDispatchError{TextDispatchError::Kind::Other, "oops"});
  PushEvent e;
  e.type = text;
  e.body = std::move(text);
  e.command = binary::Command::other(1001);
  return e;
}

class TextReceiveLoopTest : public ::testing::Test {
 protected:
  // Starts the task on the test's own io_context; it takes the message receiver and event sender.
  void start() {
    TextHandlers handlers;
    handlers.dispatch = &fake_dispatch;
    handlers.private_event = [this](const PushEvent& e, PendingPrivateEvents& pending) {
      shown_.push_back(e.type);
      if (e.type.starts_with("acct:")) queue_private_event(pending, AccountChanged{std::nullopt, e.type.substr(5)});
    };
    task_ = runtime::spawn(ctx_.get_executor(),
                           text_receive_loop(std::move(ch_.messages.receiver), std::move(ch_.events.sender), handlers));
    runtime::settle(ctx_);
  }

  void feed(TransportEvent m) { ASSERT_TRUE(ch_.messages.sender.try_send(std::move(m))); }

  std::vector<std::string> received_types() {
    std::vector<std::string> out;
    while (auto e = events().try_receive()) out.push_back(e->type);
    return out;
  }

  runtime::Receiver<PushEvent>& events() { return ch_.events.receiver; }

  // Runs the task until a private event is broadcast; its aaid.
  std::optional<std::string> next_private_aaid(runtime::BroadcastReceiver<PrivateEvent>& rx) {
    std::optional<PrivateEvent> got;
    runtime::run_until(ctx_, [&] {
      auto v = rx.try_receive();
      if (v) got = std::move(*v);
      return got.has_value();
    });
    if (!got) return "(nothing)";
    return std::get<AccountChanged>(*got).aaid;
  }

  // Lets the task run a while with the clock standing still; nothing may be broadcast meanwhile.
  bool nothing_broadcast(runtime::BroadcastReceiver<PrivateEvent>& rx) {
    runtime::run_until(ctx_, [] { return false; }, 50ms);
    return !rx.try_receive();
  }

  // The task's log lines, in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events())
      if (e.target == client_log_target) out.push_back(e.message);
    return out;
  }

  runtime::ClockControl clock_;
  log::LogCapture capture_;
  asio::io_context ctx_;
  TextChannels ch_;
  std::vector<std::string> shown_;
  runtime::AbortHandle task_;
};

TEST(TextChannelsTest, CapacitiesAndTheStateCell) {
  TextChannels ch;
  EXPECT_EQ(ch.messages.sender.capacity(), 1024u);
  EXPECT_EQ(ch.events.sender.capacity(), 1024u);
  EXPECT_EQ(ch.states.sender.capacity(), 4u);
  EXPECT_EQ(ch.state_cell.borrow(), 0u);
  EXPECT_FALSE(ch.state_cell.send(1)) << "the cell starts without a receiver";
}

// What each kind of received item gives: events, log lines, and the private handler's view.
TEST_F(TextReceiveLoopTest, EachItemGivesAnEventALogLineOrNothing) {
  struct Case {
    const char* name;
    std::vector<TransportEvent> input;
    std::vector<std::string> events;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"a binary frame is dropped, the next text is handled",
       {TransportEvent::binary("\x01\x02"), TransportEvent::text("quote/change/ST/HK/700")},
       {"quote/change/ST/HK/700"},
       {"text websocket doesn't support binary message"}},
      {"an error item is logged and the task goes on",
       {TransportEvent::failure(transport::TransportError::socket("connection reset")), TransportEvent::text("a")},
       {"a"},
       {"text websocket closed with connection reset"}},
      {"the member-info notice gives no event",
       {TransportEvent::text("member"), TransportEvent::text("b")},
       {"b"},
       {"text websocket connected without member info"}},
      {"any other dispatch failure gives no event",
       {TransportEvent::text("bad"), TransportEvent::text("c")},
       {"c"},
       {"fail to parse text response: oops"}},
      {"order kept across kinds",
       {TransportEvent::text("1"), TransportEvent::binary(""), TransportEvent::text("2"), TransportEvent::text("member"),
        TransportEvent::text("3")},
       {"1", "2", "3"},
       {"text websocket doesn't support binary message", "text websocket connected without member info"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of channels and task per case.
    ch_ = TextChannels();
    shown_.clear();
    capture_.clear();
    start();
    for (const auto& m : c.input) feed(m);
    runtime::settle(ctx_);
    EXPECT_EQ(received_types(), c.events);
    EXPECT_EQ(shown_, c.events) << "the private handler sees every event, in order";
    EXPECT_EQ(lines(), c.log);
    EXPECT_FALSE(task_.is_finished());
    { auto gone = std::move(ch_.events.receiver); }
    runtime::settle(ctx_);
    EXPECT_TRUE(task_.is_finished());
  }
}

// The receiver goes while messages wait: each of them is handled and fails to send, then the task
// ends at the first turn with nothing waiting.
TEST_F(TextReceiveLoopTest, ReceiverDroppedWithMessagesWaiting) {
  feed(TransportEvent::text("1"));
  feed(TransportEvent::text("2"));
  feed(TransportEvent::binary("x"));
  { auto gone = std::move(ch_.events.receiver); }
  start();
  runtime::settle(ctx_);
  EXPECT_TRUE(task_.is_finished());
  EXPECT_EQ(lines(), (std::vector<std::string>{"fail to send event: channel closed", "fail to send event: channel closed",
                                               "text websocket doesn't support binary message",
                                               "exit text message task"}));
}

TEST_F(TextReceiveLoopTest, ReceiverDroppedWhileIdleEndsTheTask) {
  start();
  EXPECT_FALSE(task_.is_finished());
  { auto gone = std::move(ch_.events.receiver); }
  runtime::settle(ctx_);
  EXPECT_TRUE(task_.is_finished());
  EXPECT_EQ(lines(), (std::vector<std::string>{"exit text message task"}));
  EXPECT_TRUE(ch_.messages.sender.is_closed()) << "the message receiver was released";
}

// A closed, empty message channel leaves the task on its ticks: private events still go out, and
// the task ends only when the event receiver goes.
TEST_F(TextReceiveLoopTest, ClosedMessageChannelKeepsTicking) {
  auto rx = subscribe_private_events();
  start();
  feed(TransportEvent::text("acct:7"));
  { auto gone = std::move(ch_.messages.sender); }
  runtime::settle(ctx_);
  EXPECT_EQ(received_types(), (std::vector<std::string>{"acct:7"}));
  EXPECT_FALSE(task_.is_finished());
  clock_.advance(2s);
  EXPECT_EQ(next_private_aaid(rx), "7");
  { auto gone = std::move(ch_.events.receiver); }
  runtime::settle(ctx_);
  EXPECT_TRUE(task_.is_finished());
  EXPECT_EQ(lines(), (std::vector<std::string>{"exit text message task"}));
}

// The tick is every 2 s from the task's start; a late tick moves the following ones, with no burst
// of catch-up ticks.
TEST_F(TextReceiveLoopTest, TicksEveryTwoSecondsAndLateTicksAreDelayed) {
  auto rx = subscribe_private_events();
  start();
  feed(TransportEvent::text("acct:1"));
  runtime::settle(ctx_);
  clock_.advance(1900ms);
  EXPECT_TRUE(nothing_broadcast(rx)) << "no tick before 2 s";
  clock_.advance(100ms);
  EXPECT_EQ(next_private_aaid(rx), "1");

  // Next due at 4 s; taken at 7 s, so the one after is due at 9 s, not at 6 s or 8 s.
  clock_.advance(5s);
  feed(TransportEvent::text("acct:2"));  // handled before the due tick: flushed by it
  EXPECT_EQ(next_private_aaid(rx), "2");
  clock_.advance(500ms);
  feed(TransportEvent::text("acct:3"));
  runtime::settle(ctx_);
  clock_.advance(1s);  // 8.5 s
  EXPECT_TRUE(nothing_broadcast(rx)) << "no catch-up tick at 8 s";
  clock_.advance(500ms);  // 9 s
  EXPECT_EQ(next_private_aaid(rx), "3");
}

// 1024 unread events hold the task: it reads no further (the message channel fills behind it);
// each event taken lets one more message through; nothing is lost and the order is kept.
TEST_F(TextReceiveLoopTest, FullEventChannelHoldsTheTask) {
  start();
  int fed = 0;
  auto offer = [&] {
    if (!ch_.messages.sender.try_send(TransportEvent::text(std::to_string(fed)))) return false;
    ++fed;
    runtime::settle(ctx_);
    return true;
  };
  while (offer()) {
  }
  // 1024 events queued, one held by the task, 1024 messages waiting.
  EXPECT_EQ(fed, 1024 + 1 + 1024);
  EXPECT_EQ(events().size(), 1024u);
  EXPECT_EQ(lines(), std::vector<std::string>{});

  std::vector<int> got;
  got.push_back(std::stoi(events().try_receive()->type));
  runtime::settle(ctx_);
  EXPECT_EQ(events().size(), 1024u) << "the held event went in, and the next one is held";
  EXPECT_TRUE(offer());
  EXPECT_FALSE(offer());

  while (static_cast<int>(got.size()) < fed) {
    auto e = events().try_receive();
    if (!e) {
      runtime::settle(ctx_);
      e = events().try_receive();
      ASSERT_TRUE(e) << "stalled after " << got.size();
    }
    got.push_back(std::stoi(e->type));
  }
  for (int i = 0; i < fed; ++i) ASSERT_EQ(got[i], i);
  EXPECT_FALSE(task_.is_finished());
}

}  // namespace
}  // namespace engine::ws::text
