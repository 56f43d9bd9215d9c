#include "engine/ws/text/topics/command.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"

namespace engine::ws::text::topics {
namespace {

using namespace std::chrono_literals;
using components::stock::Counter;
using components::stock::SubscriptionStore;
using components::stock::SubTypes;
using runtime::eventually;

Counter counter(std::string_view text) { return *components::stock::parse_counter(text); }

// Fake dual-connection operations: each call is one line of a shared journal. A call may be held
// at a gate (a channel the test feeds) to show what runs meanwhile.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

struct Fakes {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // While set, binary_subscribe waits for one value on it before it returns.
  std::shared_ptr<std::optional<runtime::Receiver<int>>> gate = std::make_shared<std::optional<runtime::Receiver<int>>>();

  CommandOperations operations() const {
    CommandOperations ops;
    auto j = journal;
    auto g = gate;
    ops.started = [j]() -> runtime::Task<void> {
      j->add("started");
      co_return;
    };
    ops.binary_subscribe = [j, g](std::vector<SubscriptionEntry> e) -> runtime::Task<void> {
      j->add(fmt::format("binary subscribe {}", e));
      if (*g) (void)co_await (*g)->receive();
      j->add("binary subscribe done");
    };
    ops.binary_unsubscribe = [j](std::vector<SubscriptionEntry> e) -> runtime::Task<void> {
      j->add(fmt::format("binary unsubscribe {}", e));
      co_return;
    };
    ops.text_subscribe = [j](std::vector<std::string> t) -> runtime::Task<bool> {
      j->add(fmt::format("text subscribe {}", t));
      co_return true;
    };
    ops.text_unsubscribe = [j](std::vector<std::string> t) -> runtime::Task<bool> {
      j->add(fmt::format("text unsubscribe {}", t));
      co_return true;
    };
    return ops;
  }
};

bool ends(std::future<bool>& f) { return f.wait_for(20s) == std::future_status::ready; }

// Starts the task on the engine runtime; the future is ready once it has ended.
std::future<bool> start_task(components::stock::SubscriptionStore& store, CommandOperations ops,
                             runtime::Receiver<SubscriptionUpdate> rx) {
  auto wrapped = [](runtime::Task<void> t) -> runtime::Task<bool> {
    co_await std::move(t);
    co_return true;
  };
  return runtime::start(wrapped(ws_command_task(store, std::move(ops), std::move(rx))));
}

// The dual connection's reopening comes first; then each command in the order sent, one at a time: a held
// binary half holds back the next command but not its own text half. The task ends when the last
// sender is gone, after the command in progress.
TEST(WsCommandTask, OpensThenServesCommandsOneAtATimeUntilTheChannelEnds) {
  SubscriptionStore store;
  Fakes fakes;
  runtime::Channel<int> gate(1);
  *fakes.gate = std::move(gate.receiver);
  auto [tx, rx] = runtime::Channel<SubscriptionUpdate>(runtime::unbounded);
  const auto a = counter("ST/HK/700");
  SubscriptionUpdate first{{{a, SubTypes::DETAIL}}, true, {"quote/sub_market_time", "news_v2"}};
  SubscriptionUpdate second{{}, false, {"private", "quote/sub_market_clear"}};
  ASSERT_TRUE(tx.try_send(first));
  ASSERT_TRUE(tx.try_send(second));
  auto done = start_task(store, fakes.operations(), std::move(rx));

  ASSERT_TRUE(eventually([&] { return fakes.journal->get().size() >= 3; }));
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  // The two halves of the first command run side by side; their order among each other is open.
  auto held = fakes.journal->get();
  ASSERT_EQ(held.size(), 3u) << "the second command waits for the first";
  EXPECT_EQ(held[0], "started");
  std::sort(held.begin() + 1, held.end());
  EXPECT_EQ(held[1], "binary subscribe [ST/HK/700:DETAIL]");
  EXPECT_EQ(held[2], R"(text subscribe ["news_v2"])");

  ASSERT_TRUE(gate.sender.try_send(1));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(ends(done));
  done.get();
  auto all = fakes.journal->get();
  const std::vector<std::string> rest = {"binary subscribe done", "binary unsubscribe []", R"(text unsubscribe ["private"])"};
  ASSERT_EQ(all.size(), held.size() + rest.size());
  EXPECT_EQ(std::vector<std::string>(all.begin() + held.size(), all.end()), rest);
}

// The "lumo" owner's bits: added on subscribe; on release only the bits no other owner still
// holds go to the binary socket, in the order of the command's entries.
TEST(WsCommandTask, ReleasesOnlyBitsNoOtherOwnerHolds) {
  SubscriptionStore store;
  const auto a = counter("ST/HK/700");
  const auto b = counter("ST/US/AAPL");
  const SubscriptionEntry portfolio_a[] = {{a, SubTypes::DETAIL}};
  store.add("portfolio", portfolio_a);
  Fakes fakes;
  auto [tx, rx] = runtime::Channel<SubscriptionUpdate>(runtime::unbounded);
  const SubTypes detail_depth = SubTypes::from_bits(SubTypes::DETAIL.bits() | SubTypes::DEPTH.bits());
  ASSERT_TRUE(tx.try_send(SubscriptionUpdate{{{a, detail_depth}, {b, SubTypes::DETAIL}}, true, {}}));
  ASSERT_TRUE(tx.try_send(SubscriptionUpdate{{{b, SubTypes::DETAIL}, {a, detail_depth}, {b, SubTypes::DEPTH}}, false, {}}));
  { auto gone = std::move(tx); }
  auto done = start_task(store, fakes.operations(), std::move(rx));
  ASSERT_TRUE(ends(done));
  done.get();
  const auto lines = fakes.journal->get();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "binary unsubscribe [ST/US/AAPL:DETAIL, ST/HK/700:DEPTH]"), lines.end())
      << fmt::format("{}", lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "text unsubscribe []"), lines.end());
  auto locked = store.lock();
  EXPECT_FALSE(locked.has_owner(js_subscription_owner));
  EXPECT_EQ(locked.union_mask(a), SubTypes::DETAIL);
  EXPECT_TRUE(locked.union_mask(b).empty());
}

// The text halves bound to a topic state: a command whose topics were all market topics still
// sends what is pending.
TEST(WsCommandTask, BoundTextHalvesSendPendingTopics) {
  SubscriptionStore store;
  TextTopicState state;
  {
    auto locked = state.lock();
    locked.pending_subscribe().insert("private");
  }
  auto frames = std::make_shared<std::vector<std::string>>();
  TextFrameSend send = [frames](std::string frame) -> api::http::AsyncResult<void> {
    frames->push_back(std::move(frame));
    co_return api::http::Result<void>();
  };
  Fakes fakes;
  auto operations = fakes.operations();
  bind_text_operations(operations, state, send);
  auto [tx, rx] = runtime::Channel<SubscriptionUpdate>(runtime::unbounded);
  ASSERT_TRUE(tx.try_send(SubscriptionUpdate{{}, true, {"quote/sub_market_time"}}));
  ASSERT_TRUE(tx.try_send(SubscriptionUpdate{{}, false, {"news_v2"}}));
  { auto gone = std::move(tx); }
  auto done = start_task(store, std::move(operations), std::move(rx));
  ASSERT_TRUE(ends(done));
  done.get();
  EXPECT_EQ(*frames, (std::vector<std::string>{R"({"a":"sub","p":{"topics":["private"]}})",
                                               R"({"a":"unsub","p":{"topics":["news_v2"]}})"}));
  EXPECT_EQ(state.snapshot(), (TopicSnapshot{{"private"}, {}, {}}));
}

}  // namespace
}  // namespace engine::ws::text::topics
