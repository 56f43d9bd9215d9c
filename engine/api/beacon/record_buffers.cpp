#include "engine/api/beacon/record_buffers.h"

#include <algorithm>
#include <iterator>
#include <mutex>

namespace engine::api::beacon {

namespace {

struct Pool {
  Pool() { buffers.reserve(record_pool_limit); }
  std::mutex mutex;
  std::vector<std::string> buffers;  // empty strings with room
};

// Made on first use and never destroyed: threads may hand buffers back during exit.
Pool& pool() {
  static auto* p = new Pool;
  return *p;
}

// Buffers this thread holds for its next records.
struct Hand {
  Hand() { buffers.reserve(2 * record_hand_size); }
  std::vector<std::string> buffers;
};

Hand& hand() {
  thread_local Hand h;
  return h;
}

// Only heap room is worth keeping, and only up to the limit.
bool worth_keeping(const std::string& buffer) noexcept {
  return buffer.capacity() > std::string().capacity() && buffer.capacity() <= record_buffer_limit;
}

// Moves the buffers of [first, last) into the pool while it has room; the rest stay where they are.
template <class It>
void into_pool(It first, It last) {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  const auto room = static_cast<std::ptrdiff_t>(record_pool_limit - p.buffers.size());
  const auto count = std::min(room, std::distance(first, last));
  p.buffers.insert(p.buffers.end(), std::make_move_iterator(first), std::make_move_iterator(first + count));
}

}  // namespace

std::string take_record_buffer() {
  auto& in_hand = hand().buffers;
  if (in_hand.empty()) {
    auto& p = pool();
    std::lock_guard lock(p.mutex);
    const auto count = static_cast<std::ptrdiff_t>(std::min(record_hand_size, p.buffers.size()));
    const auto from = p.buffers.end() - count;
    in_hand.insert(in_hand.end(), std::make_move_iterator(from), std::make_move_iterator(p.buffers.end()));
    p.buffers.erase(from, p.buffers.end());
  }
  if (in_hand.empty()) return {};
  std::string buffer = std::move(in_hand.back());
  in_hand.pop_back();
  return buffer;
}

void give_back_record_buffer(std::string&& buffer) {
  if (!worth_keeping(buffer)) return;
  auto& in_hand = hand().buffers;
  buffer.clear();
  if (in_hand.size() == in_hand.capacity()) {
    // A full hand passes its older half on, so a thread that only gives back never holds more.
    const auto half = in_hand.begin() + static_cast<std::ptrdiff_t>(record_hand_size);
    into_pool(in_hand.begin(), half);
    in_hand.erase(in_hand.begin(), half);
  }
  in_hand.push_back(std::move(buffer));
}

void give_back_record_buffers(std::vector<std::string>& buffers) {
  auto keep = std::partition(buffers.begin(), buffers.end(), worth_keeping);
  for (auto it = buffers.begin(); it != keep; ++it) it->clear();
  into_pool(buffers.begin(), keep);
  buffers.clear();
}

std::size_t pooled_record_buffers() {
  auto& p = pool();
  std::lock_guard lock(p.mutex);
  return p.buffers.size();
}

}  // namespace engine::api::beacon
