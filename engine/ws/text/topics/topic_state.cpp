/*
 * Implements an insertion-ordered set and the guard that gives access to three of them under one
 * mutex. Each set pairs a vector, for order, with a hash index, for lookup, and every change must
 * touch both.
 */
#include "engine/ws/text/topics/topic_state.h"

#include <algorithm>
#include <exception>

#include "engine/runtime/fault.h"

namespace engine::ws::text::topics {

bool TopicSet::insert(const std::string& topic) {
  if (!index_.insert(topic).second) return false;
  items_.push_back(topic);
  return true;
}

bool TopicSet::erase(std::string_view topic) {
  auto it = index_.find(topic);
  if (it == index_.end()) return false;
  index_.erase(it);
  // The index hit above guarantees that this linear search finds the topic.
  items_.erase(std::find(items_.begin(), items_.end(), topic));
  return true;
}

void TopicSet::clear() {
  items_.clear();
  index_.clear();
}

TextTopicState::Locked::Locked(TextTopicState& state)
    : state_(state), lock_(state.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
  if (state_.poisoned_) engine::fault("poison");
}

TextTopicState::Locked::~Locked() {
  // Comparing counts lets a guard created during unwinding end normally: 1 on entry and 1 on exit
  // does not poison. The flag is written while `lock_` is still held.
  if (std::uncaught_exceptions() > exceptions_at_entry_) state_.poisoned_ = true;
}

TextTopicState::Locked TextTopicState::lock() { return Locked(*this); }

void TextTopicState::clear() {
  auto locked = lock();
  locked.subscribed().clear();
  locked.pending_subscribe().clear();
  locked.pending_unsubscribe().clear();
}

TopicSnapshot TextTopicState::snapshot() {
  auto locked = lock();
  return {locked.subscribed().items(), locked.pending_subscribe().items(), locked.pending_unsubscribe().items()};
}

}  // namespace engine::ws::text::topics
