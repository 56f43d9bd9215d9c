/*
 * Runs the release against a real state and store, with the gateway replaced by a scripted or held
 * answer. Each test sets masks through the fixture, starts the release, and then checks three
 * results: the encoded pairs that were sent, the masks left in the state, and the records and
 * notices of the store. The held answer stops a release between its two locked passes, so that a
 * test can change the state or cancel in that gap.
 */
#include "engine/ws/state/unsubscribe.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "engine/log/capture.h"
#include "engine/proto/messages_impl.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/test_support.h"

namespace engine::ws::state {
namespace {

namespace asio = boost::asio;
using components::stock::StockChangeMessage;
using components::stock::StockChanges;
using components::stock::StockStore;
using components::stock::SubscriptionEntry;
using components::stock::parse_counter;

Counter counter(std::string_view text) { return parse_counter(text).value(); }
constexpr SubTypes L = SubTypes::LIST, D = SubTypes::DETAIL, DEPTH = SubTypes::DEPTH;

// A request seam that records what was sent and answers from a script.
struct ScriptedRequests {
  std::vector<std::expected<void, std::string>> answers;
  std::vector<std::pair<std::uint32_t, std::string>> sent;

  // The returned function keeps a pointer to this object, which must therefore outlive every
  // request made through it.
  BinaryRequest seam() {
    return [this](std::uint32_t command, std::string body, SendTurn turn) -> runtime::Task<std::expected<void, std::string>> {
      turn.unlock();  // queued at once
      sent.emplace_back(command, std::move(body));
      // The n-th request takes the n-th answer. `at` throws when a request was not scripted, so an
      // unexpected send cannot pass unnoticed.
      auto answer = answers.at(sent.size() - 1);
      co_return answer;
    };
  }
  // The pairs of the n-th request as "counter:types".
  std::vector<std::string> pairs(std::size_t n) const {
    auto request = proto::decode<zq::quote::gateway::UnsubscribeRequest>(sent.at(n).second).value();
    std::vector<std::string> out;
    for (const auto& p : request.pairs()) {
      std::string text = p.counter_id() + ":";
      for (int t : p.type()) text += std::to_string(t) + ",";
      out.push_back(text);
    }
    std::ranges::sort(out);  // the state map has no order
    return out;
  }
};

using Answer = std::expected<void, std::string>;

// A seam whose one request waits for the answer sent on the oneshot.
BinaryRequest answered_by(runtime::OneshotReceiver<Answer> rx) {
  // `std::function` needs a callable that can be copied; the shared pointer provides that, and
  // every copy of the seam waits on the same receiver.
  auto shared = std::make_shared<runtime::OneshotReceiver<Answer>>(std::move(rx));
  return [shared](std::uint32_t, std::string, SendTurn turn) -> runtime::Task<Answer> {
    turn.unlock();  // queued at once; the answer waits
    auto answer = co_await shared->receive();
    // No value means the sender went away without answering, which is reported as an ordinary
    // request error.
    if (!answer) co_return std::unexpected(std::string("dropped"));
    co_return std::move(*answer);
  };
}

class Unsubscribe : public ::testing::Test {
 protected:
  asio::io_context ctx;
  SubscriptionState state;
  StockStore store;
  ScriptedRequests requests;
  // Declared after `store`, because members are initialized in order and this one subscribes to
  // it. Subscribing before the test body runs means no notice is missed.
  runtime::BroadcastReceiver<StockChangeMessage> changes = store.subscribe_stock_changes();

  void subscribe(const Counter& c, SubTypes subscribed, SubTypes wanted = {}) {
    auto locked = state.lock();
    locked.entry_or_default(c) = SubscriptionMasks{subscribed, wanted, {}};
  }
  void stock(const Counter& c) {
    // The callback changes nothing; the call is there to give the counter a `Stock` record whose
    // removal can be observed.
    store.update_stock(c, [](components::stock::Stock&) { return StockChanges{}; });
  }
  void release(std::vector<SubscriptionEntry> entries) {
    runtime::block_on(ctx, stock_store_unsubscribe(state, std::move(entries), requests.seam(), store));
  }
  std::optional<SubscriptionMasks> masks(const Counter& c) {
    auto locked = state.lock();
    auto* m = locked.entry(c);
    return m ? std::optional(*m) : std::nullopt;
  }
  std::vector<StockChangeMessage> notices() {
    std::vector<StockChangeMessage> out;
    // Drains what has arrived without waiting, so a second call in the same test reports only
    // newer notices. Other change messages are dropped by the filter below.
    while (auto m = changes.try_receive()) {
      if (m->changes == StockChanges{{0, ""}}) out.push_back(std::move(*m));
    }
    return out;
  }
};

// Covers three outcomes in one request. For a, L|D less L|D leaves nothing, so it is forgotten;
// for b, L|DEPTH less L leaves DEPTH, so it stays; the third counter has no entry beforehand, gets
// one holding only leaving bits, and loses it on confirmation.
TEST_F(Unsubscribe, AConfirmedReleaseForgetsCountersLeftWithNothing) {
  const Counter a = counter("ST/HK/700"), b = counter("OP/US/X"), never = counter("ST/US/AAPL");
  subscribe(a, L | D);
  subscribe(b, L | DEPTH);
  stock(a);
  stock(b);
  store.register_kline(a, {});
  requests.answers = {{}};
  log::LogCapture capture;
  release({{a, L | D}, {b, L}, {never, DEPTH}});

  ASSERT_EQ(requests.sent.size(), 1u);
  EXPECT_EQ(requests.sent[0].first, 17u);
  EXPECT_EQ(requests.pairs(0), (std::vector<std::string>{"OP/US/X:3,", "ST/HK/700:1,2,", "ST/US/AAPL:4,"}));
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].level, log::Level::debug);
  EXPECT_EQ(events[0].target, "engine::ws::binary::client");
  EXPECT_TRUE(events[0].message.starts_with("binary ws unsubscribing: ["));
  EXPECT_NE(events[0].message.find("ST/HK/700:LIST,DETAIL"), std::string::npos);
  // a and the never-stored counter are forgotten; b still holds DEPTH.
  EXPECT_FALSE(masks(a));
  EXPECT_FALSE(masks(never));
  EXPECT_EQ(masks(b), (SubscriptionMasks{DEPTH, {}, {}}));
  EXPECT_EQ(store.get(a), nullptr);
  EXPECT_NE(store.get(b), nullptr);
  EXPECT_FALSE(store.registered(a));
  std::vector<Counter> noticed;
  for (const auto& n : notices()) noticed.push_back(n.counter);
  std::ranges::sort(noticed);
  // The counter that had no `Stock` record is announced as well: the notice follows from the
  // forgotten entry, not from a stored record.
  EXPECT_EQ(noticed, (std::vector<Counter>{a, never}));
}

// The first answer is an error, so the second locked pass is skipped and a keeps L as leaving,
// along with its record. The release of b then collects both counters, and its confirmation
// forgets both.
TEST_F(Unsubscribe, AFailedReleaseKeepsTheBitsForTheNextOne) {
  const Counter a = counter("ST/HK/700"), b = counter("ST/HK/5");
  subscribe(a, L);
  subscribe(b, D);
  stock(a);
  requests.answers = {std::unexpected(std::string("ws closed")), {}};
  log::LogCapture capture;
  release({{a, L}});
  EXPECT_TRUE(capture.contains("fail to unsubscribe: ws closed"));
  EXPECT_EQ(masks(a), (SubscriptionMasks{{}, {}, L}));
  EXPECT_NE(store.get(a), nullptr);
  EXPECT_TRUE(notices().empty());

  release({{b, D}});  // the old bits go out with the new ones
  EXPECT_EQ(requests.pairs(1), (std::vector<std::string>{"ST/HK/5:2,", "ST/HK/700:1,"}));
  EXPECT_EQ(store.get(a), nullptr);
  // One notice for a and one for b, which never had a record; the failed attempt had added none.
  EXPECT_EQ(notices().size(), 2u);
}

TEST_F(Unsubscribe, NothingLeavingSendsNothing) {
  release({});
  EXPECT_TRUE(requests.sent.empty());
  const Counter a = counter("ST/HK/700");
  subscribe(a, L);
  {
    auto locked = state.lock();
    // The next release names no bits, yet the scan of the map finds D and sends it alone. L was
    // not part of the request, so it stays subscribed and holds the entry.
    locked.entry_or_default(a).unsubscribing = D;  // left from an earlier failure
  }
  requests.answers = {{}};
  release({});
  ASSERT_EQ(requests.sent.size(), 1u);
  EXPECT_EQ(requests.pairs(0), (std::vector<std::string>{"ST/HK/700:2,"}));
  EXPECT_EQ(masks(a), (SubscriptionMasks{L, {}, {}}));  // still subscribed: kept
}

TEST_F(Unsubscribe, ACounterSubscribedAgainDuringTheRequestKeepsItsRecord) {
  const Counter a = counter("ST/HK/700");
  subscribe(a, L);
  stock(a);
  auto [tx, rx] = runtime::Oneshot<std::expected<void, std::string>>();
  BinaryRequest seam = answered_by(std::move(rx));
  bool done = false;
  asio::co_spawn(ctx, stock_store_unsubscribe(state, {{a, L}}, std::move(seam), store),
                 [&](std::exception_ptr) { done = true; });
  // Runs the release up to its wait for the answer: the bits are marked and the request is sent,
  // but the second locked pass has not begun.
  runtime::settle(ctx);
  ASSERT_FALSE(done);
  // The state is not locked while the request is in flight.
  {
    auto locked = state.lock();
    // The masks are now wanted L and unsubscribing L. The confirmation clears only the leaving
    // bit, and the wanted one prevents the entry from being removed.
    locked.entry_or_default(a).wanted = L;
  }
  (void)tx.send(std::expected<void, std::string>{});
  runtime::settle(ctx);
  ASSERT_TRUE(done);
  EXPECT_EQ(masks(a), (SubscriptionMasks{{}, L, {}}));
  EXPECT_NE(store.get(a), nullptr);
}

TEST_F(Unsubscribe, CancellingInFlightLeavesTheBitsLeaving) {
  const Counter a = counter("ST/HK/700");
  subscribe(a, L);
  stock(a);
  auto [tx, rx] = runtime::Oneshot<std::expected<void, std::string>>();
  BinaryRequest seam = answered_by(std::move(rx));
  asio::cancellation_signal cancel;
  bool done = false;
  // The slot bound to the completion handler is how `cancel` reaches the spawned coroutine and
  // whatever it is waiting on.
  asio::co_spawn(ctx, stock_store_unsubscribe(state, {{a, L}}, std::move(seam), store),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { done = true; }));
  runtime::settle(ctx);
  ASSERT_FALSE(done);
  // Terminal cancellation is the kind an asio coroutine accepts by default.
  cancel.emit(asio::cancellation_type::terminal);
  runtime::settle(ctx);
  EXPECT_TRUE(done);
  EXPECT_TRUE(tx.is_closed());
  // The cancelled release never reached its second pass, so L remains marked and a later release
  // will send it again.
  EXPECT_EQ(masks(a), (SubscriptionMasks{{}, {}, L}));
  EXPECT_NE(store.get(a), nullptr);
}

}  // namespace
}  // namespace engine::ws::state
