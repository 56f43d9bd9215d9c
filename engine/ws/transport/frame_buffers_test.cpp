/*
 * Exercises the process-wide pool of frame storage: one buffer's round trip, the limits on what is
 * kept, and a two-thread exchange. The pool outlives each test, so a test drains it first and its
 * counts start from zero. Storage is recognised by its address, and sharing by frames whose bytes
 * changed.
 */
#include "engine/ws/transport/frame_buffers.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine::ws::transport {
namespace {

void empty_the_pool() {
  while (kept_frame_buffer_count() != 0) (void)take_frame_buffer();
}

std::string with_capacity(std::size_t n) {
  std::string s;
  s.reserve(n);
  // Half full, so 300 gives 150 characters: a buffer that comes back empty was really emptied.
  s.assign(n / 2, 'x');
  return s;
}

TEST(FrameBuffersTest, StorageGivenBackIsTakenAgainEmpty) {
  empty_the_pool();
  EXPECT_TRUE(take_frame_buffer().empty());
  std::string frame = with_capacity(300);
  const char* storage = frame.data();
  give_back_frame_buffer(std::move(frame));
  EXPECT_EQ(kept_frame_buffer_count(), 1u);
  std::string again = take_frame_buffer();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(again.data(), storage);
  EXPECT_GE(again.capacity(), 300u);
  EXPECT_EQ(kept_frame_buffer_count(), 0u);
}

TEST(FrameBuffersTest, KeepsNeitherShortNorOversizedNorMoreThanItsPlaces) {
  empty_the_pool();
  const struct {
    const char* what;
    std::size_t capacity;
    bool kept;
  } cases[] = {
      {"no storage of its own", 0, false},
      {"the largest kept", kept_frame_buffer_capacity, true},
      {"one past the largest", kept_frame_buffer_capacity + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    empty_the_pool();
    // Capacity 0 selects a literal short enough to sit inside the string object, leaving no heap
    // block to keep.
    std::string frame = c.capacity ? with_capacity(c.capacity) : std::string("short");
    const std::string bytes = frame;
    give_back_frame_buffer(std::move(frame));
    EXPECT_EQ(kept_frame_buffer_count(), c.kept ? 1u : 0u);
    if (!c.kept) {
      EXPECT_EQ(frame, bytes);  // left with its owner, untouched
    }
  }
  empty_the_pool();
  // Offers 67 buffers for 64 places; the last three find no room.
  for (std::size_t i = 0; i < kept_frame_buffers + 3; ++i) give_back_frame_buffer(with_capacity(100));
  EXPECT_EQ(kept_frame_buffer_count(), kept_frame_buffers);
  empty_the_pool();
}

// A reader thread takes and fills while a consumer thread gives back: every frame keeps its own
// bytes (two owners of one storage would show here, and under the sanitizers).
TEST(FrameBuffersTest, ThreadsTradeStorageWithoutSharingIt) {
  empty_the_pool();
  constexpr int frames = 20000;
  // Sized before the reader starts, so no slot moves while both threads use the vector.
  std::vector<std::string> queue(frames);
  std::atomic<int> filled{0};
  std::thread reader([&] {
    for (int i = 0; i < frames; ++i) {
      std::string frame = take_frame_buffer();
      // Length and letter follow from the index: frame 70 is 70 bytes of 's'.
      frame.assign(64 + i % 64, static_cast<char>('a' + i % 26));
      queue[i] = std::move(frame);
      // Published after the slot is written; the consumer's acquire load then makes slot i safe to
      // read.
      filled.store(i + 1, std::memory_order_release);
    }
  });
  int bad = 0;
  for (int i = 0; i < frames; ++i) {
    while (filled.load(std::memory_order_acquire) <= i) std::this_thread::yield();
    const std::string expected(64 + i % 64, static_cast<char>('a' + i % 26));
    if (queue[i] != expected) ++bad;
    give_back_frame_buffer(std::move(queue[i]));
  }
  reader.join();
  EXPECT_EQ(bad, 0);
  empty_the_pool();
}

}  // namespace
}  // namespace engine::ws::transport
