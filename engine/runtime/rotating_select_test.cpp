#include "engine/runtime/rotating_select.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/channel.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"

namespace engine::runtime {
namespace {

RotationSource fixed(std::size_t start) {
  return [start](std::size_t) { return start; };
}

// With several sources ready the drawn start decides; a lone ready source wins from any start; the
// losers keep their values.
TEST(RotatingSelectTest, TheDrawnStartDecidesAmongReadySources) {
  const struct {
    bool ready[3];
    std::size_t start;
    std::size_t expected;
  } cases[] = {
      {{true, true, true}, 0, 0},   {{true, true, true}, 1, 1},   {{true, true, true}, 2, 2},
      {{true, false, true}, 1, 2},  {{true, true, false}, 2, 0},  {{false, true, false}, 2, 1},
      {{true, true, true}, 5, 2},  // taken modulo the number of sources
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    std::vector<Channel<int>> channels;
    for (int i = 0; i < 3; ++i) channels.emplace_back(4);
    for (int i = 0; i < 3; ++i)
      if (c.ready[i]) {
        ASSERT_TRUE(channels[i].sender.try_send(i));
      }
    auto r = block_on(ctx, select_rotating(fixed(c.start), channels[0].receiver, channels[1].receiver,
                                           channels[2].receiver));
    EXPECT_EQ(r.index(), c.expected) << c.start;
    for (std::size_t i = 0; i < 3; ++i)
      if (c.ready[i] && i != r.index()) {
        EXPECT_EQ(channels[i].receiver.try_receive().value(), static_cast<int>(i));
      }
  }
}

// Every arm gets its turn under the random source: over many draws with all arms ready each wins.
TEST(RotatingSelectTest, RandomRotationReachesEveryArm) {
  asio::io_context ctx;
  auto rotation = random_rotation();
  std::array<int, 4> wins{};
  auto [a_tx, a_rx] = Channel<int>(1);
  auto [b_tx, b_rx] = Channel<int>(1);
  auto [c_tx, c_rx] = Channel<int>(1);
  auto [d_tx, d_rx] = Channel<int>(1);
  for (int round = 0; round < 400; ++round) {
    for (auto* tx : {&a_tx, &b_tx, &c_tx, &d_tx}) (void)tx->try_send(1);
    auto r = block_on(ctx, select_rotating(rotation, a_rx, b_rx, c_rx, d_rx));
    ++wins[r.index()];
  }
  for (int w : wins) EXPECT_GT(w, 40);
}

// A select that waits is woken by the source that becomes ready.
TEST(RotatingSelectTest, WaitsForTheFirstSourceToBecomeReady) {
  asio::io_context ctx;
  auto [a_tx, a_rx] = Channel<int>(1);
  auto [b_tx, b_rx] = Channel<int>(1);
  std::optional<std::size_t> picked;
  auto task = [&]() -> Task<void> {
    auto r = co_await select_rotating(fixed(0), a_rx, b_rx);
    picked = r.index();
  };
  auto handle = spawn(ctx.get_executor(), task());
  ctx.poll();
  EXPECT_FALSE(picked);
  ASSERT_TRUE(b_tx.try_send(7));
  for (int i = 0; i < 1000 && !picked; ++i) {
    ctx.restart();
    ctx.poll();
  }
  EXPECT_EQ(picked, std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace engine::runtime
