#include "engine/ws/state/ws_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/api/http/error.h"
#include "engine/log/capture.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/test_support.h"

namespace engine::ws::state {
namespace {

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
    return [this](std::vector<SubscriptionEntry> entries) -> api::http::AsyncResult<std::vector<SubscriptionEntry>> {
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
