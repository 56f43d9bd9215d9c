#include "engine/api/beacon/record_buffers.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace engine::api::beacon {
namespace {

// Takes every buffer this thread's hand and the pool hold (other tests of the process share the
// pool), so that a test starts from nothing.
void drain() {
  while (take_record_buffer().capacity() > std::string().capacity()) {
  }
}

std::string with_room(std::size_t room) {
  std::string s;
  s.reserve(room);
  s = "{\"n\":1}";
  return s;
}

TEST(RecordBuffers, ARecordsRoomComesBackEmptyAndOnlyWhenWorthKeeping) {
  struct Case {
    const char* name;
    std::size_t room;
    bool kept;
  };
  const Case cases[] = {
      {"no heap room", 0, false},
      {"a record's room", 300, true},
      {"the largest kept", record_buffer_limit, true},
      {"beyond the limit", record_buffer_limit + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drain();
    for (bool batched : {false, true}) {
      std::string given = with_room(c.room);
      const auto capacity = given.capacity();
      if (batched) {
        std::vector<std::string> batch;
        batch.push_back(std::move(given));
        give_back_record_buffers(batch);
        EXPECT_TRUE(batch.empty());
      } else {
        give_back_record_buffer(std::move(given));
      }
      std::string taken = take_record_buffer();
      EXPECT_TRUE(taken.empty());
      const bool came_back = taken.capacity() > std::string().capacity() && taken.capacity() == capacity;
      EXPECT_EQ(came_back, c.kept) << "batched " << batched;
    }
  }
}

// The worker gives back more than anybody takes: the pool keeps its limit and no more, and what
// it keeps all serves later records.
TEST(RecordBuffers, AFullPoolKeepsItsLimit) {
  drain();
  std::vector<std::string> batch;
  for (std::size_t i = 0; i < record_pool_limit + 10; ++i) batch.push_back(with_room(100));
  give_back_record_buffers(batch);
  EXPECT_EQ(pooled_record_buffers(), record_pool_limit);
  batch.push_back(with_room(100));
  give_back_record_buffers(batch);
  EXPECT_EQ(pooled_record_buffers(), record_pool_limit);
  for (std::size_t i = 0; i < record_pool_limit; ++i) ASSERT_GE(take_record_buffer().capacity(), 100u) << i;
  EXPECT_EQ(take_record_buffer().capacity(), std::string().capacity());
}

// The writer's thread takes the buffers the worker's thread gave back, a hand at a time; and what
// a thread gives back one by one reaches other threads once its hand is full.
TEST(RecordBuffers, BuffersCrossBetweenThreads) {
  drain();
  std::set<const char*> given;
  std::thread worker([&] {
    std::vector<std::string> batch;
    for (int i = 0; i < 50; ++i) {
      batch.push_back(with_room(200));
      given.insert(batch.back().data());
    }
    give_back_record_buffers(batch);
  });
  worker.join();
  EXPECT_EQ(pooled_record_buffers(), 50u);
  std::string first = take_record_buffer();
  EXPECT_TRUE(given.contains(first.data()));
  EXPECT_EQ(pooled_record_buffers(), 50u - record_hand_size);
  drain();

  std::thread giver([] {
    for (std::size_t i = 0; i <= 2 * record_hand_size; ++i) give_back_record_buffer(with_room(200));
  });
  giver.join();
  EXPECT_EQ(pooled_record_buffers(), record_hand_size);
}

}  // namespace
}  // namespace engine::api::beacon
