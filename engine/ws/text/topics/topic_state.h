// `TextTopicState`: the text socket's topics, in three sets.
//
//   subscribed           topics whose "sub" request was handed to the text connection
//   pending_subscribe    topics asked for whose "sub" has not gone out yet
//   pending_unsubscribe  topics released whose "unsub" has not gone out yet
//
// A topic is never pending both ways; it may be subscribed and pending a new "sub" at once. The
// sets keep insertion order, so the topics of a request stand in the order they were asked for.
// One record lives with the dual connection for the whole process: it outlives every new text
// client and every reconnection, and every close of the dual connection empties it (`clear`).
//
// One mutex guards the three sets, held only while they are read or changed, never across a send
// or a wait. A holder that leaves by an exception poisons the record: every later lock is a fault
// ("poison").
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace engine::ws::text::topics {

// A set of topic texts (exact byte equality) that remembers the order of insertion.
class TopicSet {
 public:
  bool contains(std::string_view topic) const { return index_.find(topic) != index_.end(); }
  // False when the topic was there already (it keeps its place).
  bool insert(const std::string& topic);
  // False when the topic was not there.
  bool erase(std::string_view topic);
  void clear();

  const std::vector<std::string>& items() const noexcept { return items_; }
  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::string> items_;
  std::unordered_set<std::string, Hash, std::equal_to<>> index_;
};

// A copy of the three sets, for logs and tests.
struct TopicSnapshot {
  std::vector<std::string> subscribed;
  std::vector<std::string> pending_subscribe;
  std::vector<std::string> pending_unsubscribe;
  friend bool operator==(const TopicSnapshot&, const TopicSnapshot&) = default;
};

class TextTopicState {
 public:
  // The sets held under the lock; released when the guard ends.
  class Locked {
   public:
    Locked(Locked&&) = delete;
    ~Locked();

    TopicSet& subscribed() { return state_.subscribed_; }
    TopicSet& pending_subscribe() { return state_.pending_subscribe_; }
    TopicSet& pending_unsubscribe() { return state_.pending_unsubscribe_; }
    // In `subscribed` or `pending_subscribe`: the application still wants the topic.
    bool wanted(std::string_view topic) const {
      return state_.subscribed_.contains(topic) || state_.pending_subscribe_.contains(topic);
    }

   private:
    friend class TextTopicState;
    explicit Locked(TextTopicState& state);
    TextTopicState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  TextTopicState() = default;
  TextTopicState(const TextTopicState&) = delete;
  TextTopicState& operator=(const TextTopicState&) = delete;

  // Faults with "poison" when an earlier holder left by an exception.
  Locked lock();

  // Empties the three sets (the dual connection was closed).
  void clear();
  TopicSnapshot snapshot();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  TopicSet subscribed_;
  TopicSet pending_subscribe_;
  TopicSet pending_unsubscribe_;
};

}  // namespace engine::ws::text::topics
