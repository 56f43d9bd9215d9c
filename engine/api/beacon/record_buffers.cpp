#include "engine/api/beacon/record_buffers.h"

#include <algorithm>

#include "engine/util/string_pool.h"

namespace engine::api::beacon {

namespace {

// Made on first use and never destroyed: threads may hand buffers back during exit.
util::StringPool& pool() {
  static auto* p = new util::StringPool(record_pool_limit, record_buffer_limit);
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

}  // namespace

std::string take_record_buffer() {
  auto& in_hand = hand().buffers;
  if (in_hand.empty()) pool().take_into(in_hand, record_hand_size);
  if (in_hand.empty()) return {};
  std::string buffer = std::move(in_hand.back());
  in_hand.pop_back();
  return buffer;
}

void give_back_record_buffer(std::string&& buffer) {
  if (!pool().worth_keeping(buffer)) return;
  auto& in_hand = hand().buffers;
  buffer.clear();
  if (in_hand.size() == in_hand.capacity()) {
    // A full hand passes its older half on, so a thread that only gives back never holds more.
    const auto half = in_hand.begin() + static_cast<std::ptrdiff_t>(record_hand_size);
    pool().give_back(in_hand.data(), in_hand.data() + record_hand_size);
    in_hand.erase(in_hand.begin(), half);
  }
  in_hand.push_back(std::move(buffer));
}

void give_back_record_buffers(std::vector<std::string>& buffers) {
  auto& p = pool();
  auto keep = std::partition(buffers.begin(), buffers.end(), [&p](const std::string& b) { return p.worth_keeping(b); });
  p.give_back(buffers.data(), buffers.data() + (keep - buffers.begin()));
  buffers.clear();
}

std::size_t pooled_record_buffers() { return pool().size(); }

}  // namespace engine::api::beacon
