// LruMap<K, V>: a map that keeps at most `capacity` entries, dropping the least recently used one
// to make room. For small caches fed from outside (one entry per key a caller makes up), where an
// unbounded map would grow for ever. Not synchronised.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

namespace engine::util {

template <class K, class V>
class LruMap {
 public:
  explicit LruMap(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // The value of `key`, now the most recently used; null when absent.
  V* find(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  // Stores `value` under `key` as the most recently used, dropping the least recently used entry
  // when the map is full.
  V& insert(K key, V value) {
    if (V* existing = find(key)) return *existing = std::move(value);
    if (order_.size() == capacity_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    return order_.front().second;
  }

  std::size_t size() const noexcept { return order_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::size_t capacity_;
  std::list<std::pair<K, V>> order_;  // most recently used first
  std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace engine::util
