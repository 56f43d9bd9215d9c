#include "engine/ws/state/ws_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/api/http/error.h"
#include "engine/log/capture.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/test_support.h"
#include "engine/ws/state/unsubscribe.h"

namespace engine::ws::state {
namespace {

namespace asio = boost::asio;
using api::http::ApiError;
using components::stock::parse_counter;

Counter counter(std::string_view text) { return parse_counter(text).value(); }
constexpr SubTypes L = SubTypes::LIST, D = SubTypes::DETAIL, DEPTH = SubTypes::DEPTH, NONE{};

const Counter kTencent = counter("ST/HK/700");
const Counter kApple = counter("ST/US/AAPL");

// A subscribe seam that records every request and answers from a script: the rejected entries,
// or an error.
struct ScriptedSubscribe {
  std::vector<api::http::Result<std::vector<SubscriptionEntry>>> answers;
  std::vector<std::vector<SubscriptionEntry>> sent;

  SubscribeRequest seam() {
    return [this](std::vector<SubscriptionEntry> entries, SendTurn turn) -> api::http::AsyncResult<std::vector<SubscriptionEntry>> {
      turn.unlock();  // queued at once
      std::ranges::sort(entries, {}, [](const SubscriptionEntry& e) { return e.counter.text(); });
      sent.push_back(std::move(entries));
      auto answer = answers.at(sent.size() - 1);
      co_return answer;
    };
  }
};

SubscriptionMasks masks_of(SubscriptionState& state, const Counter& c) {
  auto locked = state.lock();
  auto* m = locked.entry(c);
  return m ? *m : SubscriptionMasks{};
}
void set_masks(SubscriptionState& state, const Counter& c, SubscriptionMasks m) {
  auto locked = state.lock();
  locked.entry_or_default(c) = m;
}

// One bit of one counter through each step, from each starting point.
TEST(WsState, MaskTable) {
  enum class Step { note_unserved, note_served, add, subscribe_confirmed, subscribe_rejected, subscribe_failed };
  struct Case {
    const char* name;
    SubscriptionMasks before;
    Step step;
    SubscriptionMasks after;
  };
  const Case cases[] = {
      {"note unserved on nothing", {}, Step::note_unserved, {NONE, L, NONE}},
      {"note unserved on subscribed keeps it and wants it", {L, NONE, NONE}, Step::note_unserved, {L, L, NONE}},
      {"note unserved on unsubscribing takes it back", {NONE, NONE, L}, Step::note_unserved, {NONE, L, NONE}},
      {"note served on wanted", {NONE, L, NONE}, Step::note_served, {L, NONE, NONE}},
      {"note served leaves unsubscribing", {NONE, NONE, L}, Step::note_served, {L, NONE, L}},
      {"add on nothing", {}, Step::add, {L, NONE, NONE}},
      {"subscribe confirmed", {}, Step::subscribe_confirmed, {L, NONE, NONE}},
      {"subscribe of subscribed confirmed again", {L, NONE, NONE}, Step::subscribe_confirmed, {L, NONE, NONE}},
      {"subscribe rejected clears all three", {L, NONE, L}, Step::subscribe_rejected, {NONE, NONE, NONE}},
      {"subscribe failed leaves it wanted", {NONE, NONE, L}, Step::subscribe_failed, {NONE, L, NONE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubscriptionState state;
    // A second bit of the same counter and another counter must never be touched.
    set_masks(state, kTencent, c.before);
    {
      auto locked = state.lock();
      locked.entry(kTencent)->subscribed |= D;
      locked.entry_or_default(kApple) = {DEPTH, NONE, NONE};
    }
    const std::vector<SubscriptionEntry> pairs{{kTencent, L}};
    ScriptedSubscribe gateway;
    switch (c.step) {
      case Step::note_unserved: ws_state_note_requests(state, pairs, false); break;
      case Step::note_served: ws_state_note_requests(state, pairs, true); break;
      case Step::add: ws_state_add(state, pairs); break;
      case Step::subscribe_confirmed:
        gateway.answers.emplace_back(std::vector<SubscriptionEntry>{});
        EXPECT_TRUE(runtime::run(ws_state_subscribe(state, gateway.seam(), pairs)));
        break;
      case Step::subscribe_rejected:
        gateway.answers.emplace_back(std::vector<SubscriptionEntry>{{kTencent, L}});
        EXPECT_TRUE(runtime::run(ws_state_subscribe(state, gateway.seam(), pairs)));
        break;
      case Step::subscribe_failed:
        gateway.answers.emplace_back(std::unexpected(api::http::ws_not_ready_error()));
        EXPECT_FALSE(runtime::run(ws_state_subscribe(state, gateway.seam(), pairs)));
        break;
    }
    auto got = masks_of(state, kTencent);
    EXPECT_EQ(got.subscribed, c.after.subscribed | D);
    EXPECT_EQ(got.wanted, c.after.wanted);
    EXPECT_EQ(got.unsubscribing, c.after.unsubscribing);
    EXPECT_EQ(masks_of(state, kApple), (SubscriptionMasks{DEPTH, NONE, NONE}));
  }
}

TEST(WsState, SubscribeSendsEveryWantedBitWhateverTheCallerGave) {
  SubscriptionState state;
  ScriptedSubscribe gateway;
  gateway.answers.emplace_back(std::vector<SubscriptionEntry>{});
  gateway.answers.emplace_back(std::vector<SubscriptionEntry>{});

  // A quote request answered over HTTP left its bits wanted; a subscribe for another counter
  // carries them too. Subscribed bits of a third counter are not sent.
  ws_state_note_requests(state, std::vector<SubscriptionEntry>{{kApple, D}}, false);
  set_masks(state, counter("ST/HK/5"), {L, NONE, NONE});
  EXPECT_TRUE(runtime::run(ws_state_subscribe(state, gateway.seam(), {{kTencent, L | DEPTH}})));
  ASSERT_EQ(gateway.sent.size(), 1u);
  EXPECT_EQ(gateway.sent[0], (std::vector<SubscriptionEntry>{{kTencent, L | DEPTH}, {kApple, D}}));
  EXPECT_EQ(masks_of(state, kApple), (SubscriptionMasks{D, NONE, NONE}));

  // Bits already subscribed are sent again when asked for.
  EXPECT_TRUE(runtime::run(ws_state_subscribe(state, gateway.seam(), {{kTencent, L}})));
  ASSERT_EQ(gateway.sent.size(), 2u);
  EXPECT_EQ(gateway.sent[1], (std::vector<SubscriptionEntry>{{kTencent, L}}));
}

TEST(WsState, NothingWantedSendsNothing) {
  SubscriptionState state;
  set_masks(state, kTencent, {L, NONE, NONE});
  ScriptedSubscribe gateway;
  EXPECT_TRUE(runtime::run(ws_state_subscribe(state, gateway.seam(), {})));
  EXPECT_TRUE(gateway.sent.empty());
}

TEST(WsState, FailedSubscribeLogsAndKeepsBitsWanted) {
  log::LogCapture capture;
  SubscriptionState state;
  ScriptedSubscribe gateway;
  gateway.answers.emplace_back(std::unexpected(ApiError::other(api::http::ErrorCode::General, "no route")));
  gateway.answers.emplace_back(std::vector<SubscriptionEntry>{});
  EXPECT_FALSE(runtime::run(ws_state_subscribe(state, gateway.seam(), {{kTencent, L}})));
  EXPECT_TRUE(capture.contains("fail to subscribe: " +
                               api::http::api_error_display(ApiError::other(api::http::ErrorCode::General, "no route"))));
  EXPECT_EQ(masks_of(state, kTencent), (SubscriptionMasks{NONE, L, NONE}));
  // The next subscribe, for anything, sends them again.
  EXPECT_TRUE(runtime::run(ws_state_subscribe(state, gateway.seam(), {{kApple, D}})));
  EXPECT_EQ(gateway.sent[1], (std::vector<SubscriptionEntry>{{kTencent, L}, {kApple, D}}));
}

TEST(WsState, SnapshotListsSubscribedOrWantedAndClearEmpties) {
  SubscriptionState state;
  set_masks(state, kTencent, {L, D, NONE});
  set_masks(state, kApple, {NONE, DEPTH, NONE});
  set_masks(state, counter("ST/HK/5"), {NONE, NONE, L});
  auto snapshot = ws_state_snapshot(state);
  std::ranges::sort(snapshot, {}, [](const SubscriptionEntry& e) { return e.counter.text(); });
  EXPECT_EQ(snapshot, (std::vector<SubscriptionEntry>{{kTencent, L | D}, {kApple, DEPTH}}));

  ws_state_clear(state);
  EXPECT_TRUE(ws_state_snapshot(state).empty());
  EXPECT_TRUE(state.lock().subscriptions().empty());
}

// A subscribe whose answer comes after its bits were released meanwhile (by an unsubscribe, or
// by the close that empties the state) leaves them released: otherwise the next reconnection
// would subscribe them again for nobody. Bits of the same request still wanted are confirmed.
TEST(WsState, AnAnswerDoesNotBringBackBitsReleasedWhileItWasOut) {
  using Answer = api::http::Result<std::vector<SubscriptionEntry>>;
  enum class Release { unsubscribe_confirmed_first, unsubscribe_confirmed_after, close };
  for (const Release release : {Release::unsubscribe_confirmed_first, Release::unsubscribe_confirmed_after, Release::close}) {
    SCOPED_TRACE(static_cast<int>(release));
    asio::io_context ctx;
    SubscriptionState state;
    components::stock::StockStore store;
    auto [answer_tx, answer_rx] = runtime::Oneshot<Answer>();
    auto held = std::make_shared<runtime::OneshotReceiver<Answer>>(std::move(answer_rx));
    SubscribeRequest gateway = [held](std::vector<SubscriptionEntry>,
                                      SendTurn turn) -> api::http::AsyncResult<std::vector<SubscriptionEntry>> {
      turn.unlock();  // queued at once; the answer waits
      auto answer = co_await held->receive();
      if (!answer) co_return std::unexpected(api::http::ws_not_ready_error());
      co_return std::move(*answer);
    };
    std::optional<bool> subscribed;
    asio::co_spawn(ctx, ws_state_subscribe(state, gateway, {{kTencent, L | D}, {kApple, DEPTH}}),
                   [&](std::exception_ptr, bool ok) { subscribed = ok; });
    runtime::settle(ctx);
    ASSERT_FALSE(subscribed);

    auto [unsub_tx, unsub_rx] = runtime::Oneshot<std::expected<void, std::string>>();
    auto unsub_held = std::make_shared<runtime::OneshotReceiver<std::expected<void, std::string>>>(std::move(unsub_rx));
    BinaryRequest unsubscribe_request = [unsub_held](std::uint32_t, std::string,
                                                     SendTurn turn) -> runtime::Task<std::expected<void, std::string>> {
      turn.unlock();  // queued at once; the answer waits
      auto answer = co_await unsub_held->receive();
      if (!answer) co_return std::unexpected(std::string("dropped"));
      co_return *answer;
    };
    bool unsubscribed = false;
    if (release == Release::close) {
      ws_state_clear(state);
    } else {
      asio::co_spawn(ctx, stock_store_unsubscribe(state, {{kTencent, L | D}}, unsubscribe_request, store),
                     [&](std::exception_ptr) { unsubscribed = true; });
      runtime::settle(ctx);
      ASSERT_FALSE(unsubscribed);
      if (release == Release::unsubscribe_confirmed_first) {
        ASSERT_TRUE(unsub_tx.send({}));
        ASSERT_TRUE(runtime::run_until(ctx, [&] { return unsubscribed; }));
      }
    }
    ASSERT_TRUE(answer_tx.send(std::vector<SubscriptionEntry>{}));
    ASSERT_TRUE(runtime::run_until(ctx, [&] { return subscribed.has_value(); }));
    EXPECT_TRUE(*subscribed);
    if (release == Release::unsubscribe_confirmed_after) {
      ASSERT_TRUE(unsub_tx.send({}));
      ASSERT_TRUE(runtime::run_until(ctx, [&] { return unsubscribed; }));
    }

    auto snapshot = ws_state_snapshot(state);
    if (release == Release::close) {
      EXPECT_TRUE(snapshot.empty());
      EXPECT_TRUE(state.lock().subscriptions().empty());
    } else {
      EXPECT_EQ(snapshot, (std::vector<SubscriptionEntry>{{kApple, DEPTH}}));
      EXPECT_EQ(masks_of(state, kApple), (SubscriptionMasks{DEPTH, NONE, NONE}));
      EXPECT_EQ(state.lock().entry(kTencent), nullptr);
    }
  }
}

// The gateway must get the requests in the order their bits were decided, also when the first
// one waits before it can be queued (its socket is not ready yet, or its task waits for a thread):
// the later decision waits for it instead of overtaking it. Otherwise a release decided after a
// subscribe could reach the gateway first, and the gateway would end up holding a released bit
// (or, the other way round, miss a bit subscribed again).
TEST(WsState, RequestsAreQueuedInTheOrderTheirBitsWereDecided) {
  enum class First { subscribe, release };
  for (const First first : {First::subscribe, First::release}) {
    SCOPED_TRACE(first == First::subscribe ? "subscribe first" : "release first");
    asio::io_context ctx;
    SubscriptionState state;
    components::stock::StockStore store;
    if (first == First::release) set_masks(state, kTencent, SubscriptionMasks{L, NONE, NONE});
    std::vector<std::string> queued;  // what reached the socket, in order
    auto [ready_tx, ready_rx] = runtime::Oneshot<bool>();
    auto ready = std::make_shared<runtime::OneshotReceiver<bool>>(std::move(ready_rx));
    // The first request waits for the socket, holding the turn it was given; the second is queued
    // at once when it gets there.
    auto queue = [&queued, ready](std::string what, bool wait, SendTurn turn) -> runtime::Task<void> {
      if (wait) (void)co_await ready->receive();
      queued.push_back(std::move(what));
      turn.unlock();
    };
    SubscribeRequest subscribe = [queue, first](std::vector<SubscriptionEntry>,
                                                SendTurn turn) -> api::http::AsyncResult<std::vector<SubscriptionEntry>> {
      co_await queue("subscribe", first == First::subscribe, std::move(turn));
      co_return std::vector<SubscriptionEntry>{};
    };
    BinaryRequest unsubscribe = [queue, first](std::uint32_t, std::string,
                                               SendTurn turn) -> runtime::Task<std::expected<void, std::string>> {
      co_await queue("unsubscribe", first == First::release, std::move(turn));
      co_return std::expected<void, std::string>();
    };
    int finished = 0;
    auto start_subscribe = [&] {
      asio::co_spawn(ctx, ws_state_subscribe(state, subscribe, {{kTencent, L}}), [&](std::exception_ptr, bool) { ++finished; });
    };
    auto start_release = [&] {
      asio::co_spawn(ctx, stock_store_unsubscribe(state, {{kTencent, L}}, unsubscribe, store),
                     [&](std::exception_ptr) { ++finished; });
    };
    if (first == First::subscribe) {
      start_subscribe();
      runtime::settle(ctx);
      start_release();
    } else {
      start_release();
      runtime::settle(ctx);
      start_subscribe();
    }
    runtime::settle(ctx);
    EXPECT_TRUE(queued.empty()) << "the later decision waits for the earlier request to be queued";
    ASSERT_TRUE(ready_tx.send(true));
    ASSERT_TRUE(runtime::run_until(ctx, [&] { return finished == 2; }));
    if (first == First::subscribe) {
      EXPECT_EQ(queued, (std::vector<std::string>{"subscribe", "unsubscribe"}));
      EXPECT_EQ(state.lock().entry(kTencent), nullptr) << "released, and its confirmation does not bring it back";
    } else {
      EXPECT_EQ(queued, (std::vector<std::string>{"unsubscribe", "subscribe"}));
      EXPECT_EQ(masks_of(state, kTencent), (SubscriptionMasks{L, NONE, NONE})) << "subscribed again";
    }
  }
}

// A quote request whose answer subscribes asks first. The ask holds the send turn until the
// request is queued, so a release decided after the ask reaches the gateway after the request;
// the answer's note then leaves out what that release took back. Bits released before the ask,
// and bits of other counters, are noted as the request asked them (subscribed when served,
// wanted otherwise), and a close while the request is out leaves nothing to note.
TEST(WsState, AnAskIsOrderedWithReleasesAndItsNoteLeavesOutWhatTheyTookBack) {
  enum class After { release, close };
  for (const After after : {After::release, After::close}) {
    for (const bool served : {true, false}) {
      SCOPED_TRACE(std::string(after == After::release ? "release" : "close") + (served ? ", served" : ", not served"));
      asio::io_context ctx;
      SubscriptionState state;
      components::stock::StockStore store;
      std::vector<std::string> queued;
      BinaryRequest unsubscribe = [&queued](std::uint32_t, std::string,
                                            SendTurn turn) -> runtime::Task<std::expected<void, std::string>> {
        queued.push_back("unsubscribe");
        turn.unlock();
        co_return std::expected<void, std::string>();
      };
      runtime::block_on(ctx, stock_store_unsubscribe(state, {{kApple, DEPTH}}, unsubscribe, store));
      const std::vector<SubscriptionEntry> pairs{{kTencent, L | D}, {kApple, DEPTH}};
      AskedSubscriptions asked = runtime::block_on(ctx, ws_state_ask(state, pairs));
      bool released = false;
      if (after == After::release) {
        asio::co_spawn(ctx, stock_store_unsubscribe(state, {{kTencent, D}}, unsubscribe, store),
                       [&](std::exception_ptr) { released = true; });
        runtime::settle(ctx);
        EXPECT_EQ(queued.size(), 1u) << "the release waits until the asked request is queued";
      }
      SendTurn turn = asked.take_turn();
      queued.push_back("request");
      turn.unlock();
      if (after == After::release) {
        ASSERT_TRUE(runtime::run_until(ctx, [&] { return released; }));
        EXPECT_EQ(queued, (std::vector<std::string>{"unsubscribe", "request", "unsubscribe"}));
      } else {
        ws_state_clear(state);
      }

      ws_state_note_asked(std::move(asked), pairs, served);
      if (after == After::close) {
        EXPECT_TRUE(state.lock().subscriptions().empty());
        continue;
      }
      const auto noted = [served](SubTypes bits) {
        return served ? SubscriptionMasks{bits, NONE, NONE} : SubscriptionMasks{NONE, bits, NONE};
      };
      EXPECT_EQ(masks_of(state, kTencent), noted(L));
      EXPECT_EQ(masks_of(state, kApple), noted(DEPTH));
    }
  }
}

TEST(WsState, PoisonedLockFaults) {
  SubscriptionState state;
  try {
    auto locked = state.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(ws_state_snapshot(state), engine::Fault);
  EXPECT_THROW(ws_state_clear(state), engine::Fault);
}

}  // namespace
}  // namespace engine::ws::state
