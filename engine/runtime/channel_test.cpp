#include "engine/runtime/channel.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"

namespace engine::runtime {
namespace {


// The close and drop rules, each step a row: an action on the channel and what it must yield.
TEST(ChannelTest, CloseAndDropRules) {
  asio::io_context ctx;
  struct Case {
    const char* name;
    std::function<void(asio::io_context&)> run;
  };
  std::vector<Case> cases = {
      {"buffered values outlive the senders, then the channel ends",
       [](asio::io_context& ctx) {
         auto [tx, rx] = Channel<int>(4);
         ASSERT_TRUE(tx.try_send(1));
         ASSERT_TRUE(tx.try_send(2));
         { auto gone = std::move(tx); }
         EXPECT_EQ(block_on(ctx, rx.receive()), std::optional<int>(1));
         EXPECT_EQ(block_on(ctx, rx.receive()), std::optional<int>(2));
         EXPECT_EQ(block_on(ctx, rx.receive()), std::nullopt);
         EXPECT_EQ(rx.try_receive().error(), TryReceiveError::disconnected);
       }},
      {"the channel ends only when the last sender copy is gone",
       [](asio::io_context& ctx) {
         auto [tx, rx] = Channel<int>(4);
         auto copy = tx;
         { auto gone = std::move(tx); }
         EXPECT_EQ(rx.try_receive().error(), TryReceiveError::empty);
         ASSERT_TRUE(copy.try_send(7));
         { auto gone = std::move(copy); }
         EXPECT_EQ(block_on(ctx, rx.receive()), std::optional<int>(7));
         EXPECT_EQ(block_on(ctx, rx.receive()), std::nullopt);
       }},
      {"a send to a dropped receiver fails at once with the value",
       [](asio::io_context& ctx) {
         auto [tx, rx] = Channel<std::string>(4);
         { auto gone = std::move(rx); }
         auto r = block_on(ctx, tx.send("kept"));
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().value, "kept");
         EXPECT_TRUE(tx.is_closed());
         auto t = tx.try_send("again");
         ASSERT_FALSE(t);
         EXPECT_EQ(t.error().reason, TrySendError<std::string>::Reason::closed);
         EXPECT_EQ(t.error().value, "again");
       }},
      {"try_send on a full buffer hands the value back as full",
       [](asio::io_context&) {
         auto [tx, rx] = Channel<int>(1);
         ASSERT_TRUE(tx.try_send(1));
         auto t = tx.try_send(2);
         ASSERT_FALSE(t);
         EXPECT_EQ(t.error().reason, TrySendError<int>::Reason::full);
         EXPECT_EQ(t.error().value, 2);
       }},
      {"close refuses new values but keeps the buffered ones",
       [](asio::io_context& ctx) {
         auto [tx, rx] = Channel<int>(4);
         ASSERT_TRUE(tx.try_send(1));
         rx.close();
         EXPECT_EQ(block_on(ctx, tx.send(2)).error().value, 2);
         EXPECT_EQ(block_on(ctx, rx.receive()), std::optional<int>(1));
         EXPECT_EQ(block_on(ctx, rx.receive()), std::nullopt);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.run(ctx);
  }
}

TEST(ChannelTest, SendWaitsWhileFullAndFailsWhenTheReceiverGoesAway) {
  asio::io_context ctx;
  auto [tx, rx] = Channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  std::optional<std::expected<void, SendError<std::string>>> result;
  auto h = spawn(ctx.get_executor(), [](Sender<std::string> tx, auto& out) -> Task<void> {
    out.emplace(co_await tx.send("second"));
  }(tx, result));
  settle(ctx);
  EXPECT_FALSE(result) << "the send must wait while the buffer is full";
  { auto gone = std::move(rx); }
  settle(ctx);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().value, "second");
}

TEST(ChannelTest, WaitingSendProceedsWhenRoomIsMade) {
  asio::io_context ctx;
  auto [tx, rx] = Channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  bool sent = false;
  auto h = spawn(ctx.get_executor(), [](Sender<int> tx, bool& sent) -> Task<void> {
    sent = (co_await tx.send(2)).has_value();
  }(tx, sent));
  settle(ctx);
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.try_receive().value(), 1);
  settle(ctx);
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.try_receive().value(), 2);
}

// A batch, quiet or not, goes in as far as there is room, in order; a parked receiver wakes for an
// ordinary one; a closed channel takes nothing and leaves the values with the caller.
TEST(ChannelTest, TrySendEachQueuesWhatFitsInOrder) {
  struct Case {
    const char* name;
    std::size_t capacity;
    std::size_t already;  // values queued before the batch
    bool closed;
    std::size_t queued;   // of the batch of four
  };
  const std::vector<Case> cases = {
      {"room for all", 8, 0, false, 4},
      {"room for some", 4, 2, false, 2},
      {"full", 2, 2, false, 0},
      {"closed", 8, 0, true, 0},
  };
  for (const bool quietly : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (quietly ? ", quietly" : ""));
      auto [tx, rx] = Channel<std::string>(c.capacity);
      for (std::size_t i = 0; i < c.already; ++i) ASSERT_TRUE(tx.try_send("old" + std::to_string(i)));
      if (c.closed) rx.close();
      std::vector<std::string> batch = {"a", "b", "c", "d"};
      const std::size_t queued = quietly ? tx.try_send_each_quietly(batch.begin(), batch.end())
                                         : tx.try_send_each(batch.begin(), batch.end());
      EXPECT_EQ(queued, c.queued);
      for (std::size_t i = c.queued; i < batch.size(); ++i) EXPECT_EQ(batch[i], std::string(1, static_cast<char>('a' + i)));
      for (std::size_t i = 0; i < c.already; ++i) EXPECT_EQ(rx.try_receive().value(), "old" + std::to_string(i));
      for (std::size_t i = 0; i < c.queued; ++i) EXPECT_EQ(rx.try_receive().value(), std::string(1, static_cast<char>('a' + i)));
      EXPECT_FALSE(rx.try_receive());
    }
  }

  asio::io_context ctx;
  auto [tx, rx] = Channel<int>(8);
  std::vector<int> got;
  auto h = spawn(ctx.get_executor(), [](Receiver<int> rx, std::vector<int>& got) -> Task<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
  }(std::move(rx), got));
  settle(ctx);
  std::vector<int> batch = {1, 2, 3};
  EXPECT_EQ(tx.try_send_each(batch.begin(), batch.end()), 3u);
  settle(ctx);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  { auto last = std::move(tx); }
  settle(ctx);
}

// Quiet sends leave a parked receiver asleep until the buffer holds its mark; any ordinary send,
// the mark, or the last sender leaving wakes it, and it then takes everything in the order sent.
TEST(ChannelTest, QuietSendsWakeTheReceiverOnlyAtItsMark) {
  struct Step {
    const char* name;
    std::function<void(Sender<int>&)> act;
    std::vector<int> got;  // what the receiver has taken after the step
  };
  auto quiet = [](std::vector<int> values) {
    return [values](Sender<int>& tx) mutable {
      EXPECT_EQ(tx.try_send_each_quietly(values.begin(), values.end()), values.size());
    };
  };
  struct Case {
    const char* name;
    std::size_t capacity;
    std::optional<std::size_t> mark;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"without a mark a quiet send wakes as any send", 8, std::nullopt, {{"one", quiet({1}), {1}}}},
      {"below the mark nothing wakes; reaching it wakes for all",
       8,
       3,
       {{"one", quiet({1}), {}}, {"a second, one short", quiet({2}), {}}, {"past it", quiet({3, 4}), {1, 2, 3, 4}}}},
      {"an ordinary send wakes for the quiet ones before it",
       8,
       3,
       {{"quiet", quiet({1, 2}), {}},
        {"ordinary", [](Sender<int>& tx) { ASSERT_TRUE(tx.try_send(3)); }, {1, 2, 3}}}},
      {"a mark past the capacity wakes when the buffer is full",
       2,
       100,
       {{"one", quiet({1}), {}}, {"full", quiet({2}), {1, 2}}}},
      {"a mark of zero counts as one", 8, 0, {{"one", quiet({1}), {1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [tx, rx] = Channel<int>(c.capacity);
    if (c.mark) rx.set_quiet_mark(*c.mark);
    std::vector<int> got;
    bool ended = false;
    auto h = spawn(ctx.get_executor(), [](Receiver<int> rx, std::vector<int>& got, bool& ended) -> Task<void> {
      while (auto v = co_await rx.receive()) got.push_back(*v);
      ended = true;
    }(std::move(rx), got, ended));
    settle(ctx);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.name);
      step.act(tx);
      settle(ctx);
      EXPECT_EQ(got, step.got);
    }
    // What is still buffered quietly is taken when the last sender leaves.
    std::vector<int> last = {99};
    EXPECT_EQ(tx.try_send_each_quietly(last.begin(), last.end()), 1u);
    { auto gone = std::move(tx); }
    settle(ctx);
    EXPECT_TRUE(ended);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 99);
  }
}

// Unbounded: producers never wait or see "full", however far ahead of the consumer they are;
// the only failure is a receiver that is gone or closed, and it hands the value back.
TEST(ChannelTest, UnboundedSendsFailOnlyWhenTheReceiverIsGone) {
  asio::io_context ctx;
  {
    auto [tx, rx] = Channel<int>(unbounded);
    EXPECT_TRUE(tx.is_unbounded());
    constexpr int n = 100000;
    for (int i = 0; i < n / 2; ++i) ASSERT_TRUE(tx.try_send(i));
    for (int i = n / 2; i < n; ++i) ASSERT_TRUE(block_on(ctx, tx.send(i)));  // completes without a receive
    EXPECT_EQ(rx.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(rx.try_receive().value(), i);
    { auto gone = std::move(tx); }
    EXPECT_EQ(block_on(ctx, rx.receive()), std::nullopt);
  }
  {
    auto [tx, rx] = Channel<std::string>(unbounded);
    rx.close();
    auto t = tx.try_send("after close");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().reason, TrySendError<std::string>::Reason::closed);
    EXPECT_EQ(t.error().value, "after close");
  }
  {
    auto [tx, rx] = Channel<std::string>(unbounded);
    ASSERT_TRUE(tx.try_send("queued"));
    { auto gone = std::move(rx); }
    auto t = tx.try_send("late");
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().reason, TrySendError<std::string>::Reason::closed);
    EXPECT_EQ(block_on(ctx, tx.send("later")).error().value, "later");
    EXPECT_TRUE(tx.is_closed());
  }
  auto [bounded_tx, bounded_rx] = Channel<int>(2);
  EXPECT_FALSE(bounded_tx.is_unbounded());
}

TEST(ChannelTest, ClosedWaitCompletesWhenTheReceiverGoes) {
  for (bool drop : {true, false}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    asio::io_context ctx;
    auto [tx, rx] = Channel<int>(1);
    bool closed = false;
    auto h = spawn(ctx.get_executor(), [](Sender<int> tx, bool& closed) -> Task<void> {
      co_await tx.closed();
      closed = true;
    }(tx, closed));
    settle(ctx);
    EXPECT_FALSE(closed);
    if (drop) {
      auto gone = std::move(rx);
    } else {
      rx.close();
    }
    settle(ctx);
    EXPECT_TRUE(closed);
  }
}

// Cancelling a wait takes nothing from the channel and puts nothing into it.
TEST(ChannelTest, CancelledWaitsLoseNothing) {
  asio::io_context ctx;
  auto [tx, rx] = Channel<int>(1);

  // A cancelled receive leaves the next value for the next receive.
  bool got = false;
  auto receiving = spawn(ctx.get_executor(), [](Receiver<int>& rx, bool& got) -> Task<void> {
    co_await rx.receive();
    got = true;
  }(rx, got));
  settle(ctx);
  receiving.abort();
  settle(ctx);
  EXPECT_TRUE(receiving.is_finished());
  EXPECT_FALSE(got);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_receive().value(), 5);

  // A cancelled send (waiting on a full buffer) never lands in the buffer.
  ASSERT_TRUE(tx.try_send(1));
  auto sending = spawn(ctx.get_executor(), [](Sender<int> tx) -> Task<void> { co_await tx.send(2); }(tx));
  settle(ctx);
  sending.abort();
  settle(ctx);
  EXPECT_TRUE(sending.is_finished());
  EXPECT_EQ(rx.try_receive().value(), 1);
  EXPECT_EQ(rx.try_receive().error(), TryReceiveError::empty);

  // Dropping the handle cancels too.
  bool closed = false;
  {
    auto waiting = spawn(ctx.get_executor(), [](Sender<int> tx, bool& closed) -> Task<void> {
      co_await tx.closed();
      closed = true;
    }(tx, closed));
    settle(ctx);
  }
  settle(ctx);
  rx.close();
  settle(ctx);
  EXPECT_FALSE(closed);
}

// A wait parked on a context that is destroyed is dropped with it (no leak, no dangling wake-up):
// the coroutine frame, and what it holds, goes away like any Asio handler.
TEST(ChannelTest, DestroyingTheContextDropsParkedWaits) {
  auto [tx, rx] = Channel<int>(1);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context ctx;
    auto h = spawn(ctx.get_executor(), [](Receiver<int> rx, [[maybe_unused]] std::shared_ptr<int> held) -> Task<void> {
      co_await rx.receive();
    }(std::move(rx), std::move(held)));
    settle(ctx);
    h.detach();
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(tx.is_closed()) << "the receiver went with the frame";
}

// Many waits parked on one context, some of them ended before it goes (first, middle and last
// parked): those resume normally, and destroying the context drops every one still parked.
TEST(ChannelTest, DestroyingTheContextDropsEveryWaitStillParked) {
  constexpr int waits = 5;
  const std::size_t parked_before = parked_waits();
  std::vector<Sender<int>> senders;
  std::vector<std::weak_ptr<int>> frames;
  int resumed = 0;
  {
    asio::io_context ctx;
    for (int i = 0; i < waits; ++i) {
      auto [tx, rx] = Channel<int>(1);
      auto held = std::make_shared<int>(i);
      frames.push_back(held);
      spawn(ctx.get_executor(), [](Receiver<int> rx, [[maybe_unused]] std::shared_ptr<int> held, int& resumed) -> Task<void> {
        if (auto v = co_await rx.receive(); v) ++resumed;
      }(std::move(rx), std::move(held), resumed)).detach();
      senders.push_back(std::move(tx));
    }
    settle(ctx);
    ASSERT_EQ(parked_waits(), parked_before + waits);
    for (int i : {0, 2, 4}) (void)senders[i].try_send(i);
    settle(ctx);
    EXPECT_EQ(resumed, 3);
    EXPECT_EQ(parked_waits(), parked_before + 2);
  }
  EXPECT_EQ(parked_waits(), parked_before);
  for (int i = 0; i < waits; ++i) {
    EXPECT_TRUE(frames[i].expired()) << "wait " << i;
    EXPECT_TRUE(senders[i].is_closed()) << "wait " << i;
  }
}

// A value that counts the live ones, with text long enough to live on the heap, so that a value
// lost, destroyed twice or left behind shows in the count (and to the address sanitizer).
struct Tracked {
  static inline int live = 0;
  std::string text;
  explicit Tracked(int n) : text("value number " + std::to_string(n) + " of the ring") { ++live; }
  Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { ++live; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --live; }
};
static_assert(std::is_same_v<detail::ChannelBuffer<Tracked>, detail::Ring<Tracked>>);

// The ring against a deque doing the same pushes and pops: the same values in the same order at
// every step, wherever the values sit in the slots when they grow or shrink.
TEST(ChannelRingTest, KeepsOrderThroughWrapGrowthAndShrink) {
  using Ring = detail::Ring<Tracked>;
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t keep = Ring::keep_slots();
  struct Step {
    std::size_t push;
    std::size_t pop;
  };
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<Step> steps;
    std::size_t slots_after;  // slots at the end, when it matters
  };
  const std::vector<Case> cases = {
      {"wraps around without growing", 8, {{6, 4}, {6, 0}, {0, 5}, {5, 0}, {0, 8}}, 8},
      {"grows while wrapped", none, {{10, 8}, {20, 0}, {0, 11}, {40, 0}, {0, 51}}, none},
      {"grows to a limit that is no power of two", 1001, {{600, 500}, {900, 0}, {1, 1000}, {1000, 0}, {0, 1001}}, 1001},
      {"a limit below the first allocation", 1, {{1, 1}, {1, 0}, {0, 1}}, 1},
      // The first halving comes with a quarter of the slots used, wrapped past their end.
      {"shrinks while wrapped", none, {{4 * keep, 3 * keep - 72}, {keep / 2, keep / 2 + 72}, {0, keep}}, keep},
      {"a burst is given back as it drains", none, {{100 * keep, 0}, {0, 100 * keep - 1}, {0, 1}}, keep},
      {"a flow within the kept slots keeps them", none, {{keep, keep}, {keep, keep / 2}, {keep / 2, keep}}, keep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Ring ring(c.limit);
      std::deque<int> model;
      int next = 0;
      std::size_t step_number = 0;
      for (const auto& step : c.steps) {
        SCOPED_TRACE("step " + std::to_string(step_number++));
        for (std::size_t i = 0; i < step.push; ++i, ++next) {
          ring.push_back(Tracked(next));
          model.push_back(next);
        }
        for (std::size_t i = 0; i < step.pop; ++i) {
          ASSERT_FALSE(ring.empty());
          ASSERT_EQ(ring.front().text, Tracked(model.front()).text);
          ring.pop_front();
          model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
        ASSERT_EQ(Tracked::live, static_cast<int>(model.size()));
        if (c.limit != none) {
          EXPECT_LE(ring.slots(), c.limit);
        }
      }
      if (c.slots_after != none) {
        EXPECT_EQ(ring.slots(), c.slots_after);
      }
    }
    EXPECT_EQ(Tracked::live, 0);
  }
}

// The receiver gone, what the ring held, wrapped around its slots, is destroyed once each.
TEST(ChannelRingTest, DroppingTheReceiverDestroysWhatTheRingHeld) {
  {
    auto [tx, rx] = Channel<Tracked>(unbounded);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(tx.try_send(Tracked(i)));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(rx.try_receive());
    for (int i = 12; i < 40; ++i) ASSERT_TRUE(tx.try_send(Tracked(i)));
    EXPECT_EQ(Tracked::live, 30);
    { auto gone = std::move(rx); }
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_FALSE(tx.try_send(Tracked(99)));
  }
  EXPECT_EQ(Tracked::live, 0);
}

// A value whose move throws while `armed`, unless it is the value `spared`: a move of several
// values can so fail after the first has gone. The channel must never lose a value to such a
// move: a send that throws queues nothing and leaves what was queued as it was, at any fill, and
// a receive that throws leaves the value for the next one.
struct Fragile {
  static inline bool armed = false;
  static inline int spared = 0;
  std::unique_ptr<int> n;  // empty once moved from: reading a lost value fails loudly
  explicit Fragile(int v) : n(std::make_unique<int>(v)) {}
  Fragile(Fragile&& other) {
    if (armed && *other.n != spared) throw std::runtime_error("move failed");
    n = std::move(other.n);
  }
  Fragile& operator=(Fragile&&) = default;
  int value() const { return *n; }
};

TEST(ChannelTest, AThrowingMoveLosesNoValue) {
  asio::io_context ctx;
  for (int queued = 0; queued <= 130; ++queued) {
    SCOPED_TRACE(queued);
    auto [tx, rx] = Channel<Fragile>(unbounded);
    for (int i = 0; i < queued; ++i) ASSERT_TRUE(tx.try_send(Fragile(i)));
    Fragile::armed = true;
    Fragile::spared = 0;
    EXPECT_THROW((void)tx.try_send(Fragile(-1)), std::runtime_error);
    std::vector<Fragile> batch;
    batch.emplace_back(-2);
    EXPECT_THROW((void)tx.try_send_each(batch.begin(), batch.end()), std::runtime_error);
    EXPECT_EQ(batch[0].value(), -2);
    Fragile::spared = -1;
    if (queued > 0) {
      EXPECT_THROW((void)rx.try_receive(), std::runtime_error);
    }
    Fragile::armed = false;
    ASSERT_EQ(rx.size(), static_cast<std::size_t>(queued));
    ASSERT_TRUE(tx.try_send(Fragile(queued)));
    for (int i = 0; i <= queued; ++i) ASSERT_EQ(rx.try_receive()->value(), i);
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::empty);
  }
}

TEST(ChannelTest, ZeroCapacityIsAFault) {
  FaultHookScope quiet;
  EXPECT_THROW(Channel<int>(0), Fault);
}

// Many producers on many threads: every value arrives once, each producer's values in order.
TEST(ChannelTest, ManyProducersOnAMultiThreadedContext) {
  constexpr int producers = 4;
  constexpr int per_producer = 2000;
  asio::thread_pool pool(4);
  auto [tx, rx] = Channel<std::pair<int, int>>(8);
  std::vector<AbortHandle> handles;
  for (int p = 0; p < producers; ++p) {
    handles.push_back(spawn(pool.get_executor(), [](Sender<std::pair<int, int>> tx, int p) -> Task<void> {
      for (int i = 0; i < per_producer; ++i) co_await tx.send({p, i});
    }(tx, p)));
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(producers, 0);
  int total = 0;
  std::atomic<bool> ended{false};
  auto consumer = spawn(pool.get_executor(), [](Receiver<std::pair<int, int>> rx, std::vector<int>& next, int& total,
                                                std::atomic<bool>& ended) -> Task<void> {
    while (auto v = co_await rx.receive()) {
      EXPECT_EQ(v->second, next[v->first]);
      next[v->first] = v->second + 1;
      ++total;
    }
    ended = true;
  }(std::move(rx), next, total, ended));
  for (auto& h : handles) h.detach();
  consumer.detach();
  pool.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(total, producers * per_producer);
}

}  // namespace
}  // namespace engine::runtime
