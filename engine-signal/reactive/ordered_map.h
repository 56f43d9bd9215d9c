// OrderedMap<K, V>: a map ordered by key whose changes subscribers receive as diffs.
//
//   OrderedMap<Counter, Changes> map;
//   auto diffs = map.subscribe(merge);              // merge(pending, incoming) -> diff to keep
//   map.insert(counter, changes);                    // an insert or an update diff per subscriber
//   while (auto batch = co_await diffs.next()) for (auto& d : *batch) apply(d);
//
// Rules:
// - The first batch of a subscription to a non-empty map starts with one `replace` diff holding
//   every entry (in key order); a subscription to an empty map starts with nothing.
// - Each subscriber keeps at most one pending diff per key: a new diff for a key that already has
//   one is merged by the subscriber's function, so pending diffs never grow with the number of
//   inserts, only with the number of keys. (A replace still pending absorbs later diffs.)
// - `next` waits for at least one diff and takes every ready one (replace first, then by key
//   order); it yields nothing once the map is gone and nothing is pending.
// - An insert holds the map's write lock while it changes the map and tells the subscribers; the
//   subscribers that are gone are dropped then.
// A subscription is a select source; its waits honour Asio cancellation.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "engine-signal/reactive/cell.h"
#include "engine/runtime/poll.h"

namespace engine_signal::reactive {

template <class K, class V>
struct MapDiff {
  enum class Kind { replace, insert, update };
  Kind kind = Kind::insert;
  K key{};                                // insert and update
  V value{};                              // insert and update
  std::vector<std::pair<K, V>> entries;   // replace

  static MapDiff replace(std::vector<std::pair<K, V>> entries) {
    MapDiff d;
    d.kind = Kind::replace;
    d.entries = std::move(entries);
    return d;
  }
  static MapDiff insert(K key, V value) { return MapDiff{Kind::insert, std::move(key), std::move(value), {}}; }
  static MapDiff update(K key, V value) { return MapDiff{Kind::update, std::move(key), std::move(value), {}}; }
};

// The merge of a pending diff with a newer one of the same key: an insert stays an insert (with
// the newer value), otherwise the newer diff stands.
template <class K, class V>
MapDiff<K, V> merge_keep_newest(MapDiff<K, V> pending, MapDiff<K, V> incoming) {
  if (pending.kind == MapDiff<K, V>::Kind::insert) incoming.kind = MapDiff<K, V>::Kind::insert;
  return incoming;
}

namespace detail {

template <class K, class V>
struct MapSubscriber {
  using Diff = MapDiff<K, V>;
  using Merge = std::function<Diff(Diff, Diff)>;

  std::mutex mutex;
  Merge merge;
  std::optional<std::vector<std::pair<K, V>>> replace;  // pending replace of the whole map
  std::map<K, Diff> pending;
  bool ended = false;
  engine::runtime::detail::WaitQueue waiters;

  void push(Diff diff) {
    std::lock_guard lock(mutex);
    if (replace) {
      // Fold into the pending snapshot.
      auto it = std::lower_bound(replace->begin(), replace->end(), diff.key,
                                 [](const auto& e, const K& k) { return e.first < k; });
      if (it != replace->end() && !(diff.key < it->first)) it->second = std::move(diff.value);
      else replace->emplace(it, std::move(diff.key), std::move(diff.value));
    } else if (auto it = pending.find(diff.key); it != pending.end()) {
      it->second = merge(std::move(it->second), std::move(diff));
    } else {
      K key = diff.key;
      pending.emplace(std::move(key), std::move(diff));
    }
    waiters.wake_all();
  }
  void end() {
    std::lock_guard lock(mutex);
    ended = true;
    waiters.wake_all();
  }
};

template <class K, class V>
struct MapState {
  std::shared_mutex mutex;
  std::map<K, V> entries;
  std::vector<std::weak_ptr<MapSubscriber<K, V>>> subscribers;
};

}  // namespace detail

template <class K, class V>
class MapDiffs;

template <class K, class V>
class OrderedMap {
 public:
  using Diff = MapDiff<K, V>;
  using Merge = std::function<Diff(Diff, Diff)>;

  OrderedMap() : state_(std::make_shared<detail::MapState<K, V>>()) {}
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;
  ~OrderedMap() {
    std::vector<std::weak_ptr<detail::MapSubscriber<K, V>>> subs;
    {
      std::unique_lock lock(state_->mutex);
      subs.swap(state_->subscribers);
    }
    for (auto& s : subs)
      if (auto live = s.lock()) live->end();
  }

  // Inserts or replaces the entry of `key` and tells every subscriber (insert when the key is
  // new, update otherwise).
  void insert(K key, V value) {
    std::unique_lock lock(state_->mutex);
    auto [it, fresh] = state_->entries.insert_or_assign(key, value);
    (void)it;
    detail::visit_and_compact(state_->subscribers, [&](detail::MapSubscriber<K, V>& s) {
      s.push(fresh ? Diff::insert(key, value) : Diff::update(key, value));
    });
  }

  std::optional<V> get(const K& key) const {
    std::shared_lock lock(state_->mutex);
    auto it = state_->entries.find(key);
    if (it == state_->entries.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const {
    std::shared_lock lock(state_->mutex);
    return state_->entries.size();
  }
  std::size_t subscriber_count() const {
    std::shared_lock lock(state_->mutex);
    return state_->subscribers.size();
  }

  MapDiffs<K, V> subscribe(Merge merge = &merge_keep_newest<K, V>);

 private:
  std::shared_ptr<detail::MapState<K, V>> state_;
};

// One subscription. Move-only; dropping it unsubscribes (at the next insert).
template <class K, class V>
class MapDiffs {
 public:
  using Diff = MapDiff<K, V>;
  MapDiffs(MapDiffs&&) noexcept = default;
  MapDiffs& operator=(MapDiffs&&) noexcept = default;

  // Every ready diff (at least one); nothing once the map is gone and nothing is pending.
  engine::runtime::Task<std::optional<std::vector<Diff>>> next() {
    auto sub = sub_;
    return engine::runtime::detail::poll_ready<std::optional<std::vector<Diff>>>(
        [sub](const engine::runtime::detail::WakerPtr& w) { return poll(*sub, w); });
  }

  using select_value = std::optional<std::vector<Diff>>;
  std::optional<select_value> poll_select(const engine::runtime::detail::WakerPtr& w) { return poll(*sub_, w); }

  // Pending keys (for tests and their bound).
  std::size_t pending_count() const {
    std::lock_guard lock(sub_->mutex);
    return sub_->pending.size() + (sub_->replace ? 1 : 0);
  }

 private:
  friend class OrderedMap<K, V>;
  explicit MapDiffs(std::shared_ptr<detail::MapSubscriber<K, V>> sub) : sub_(std::move(sub)) {}

  static std::optional<select_value> poll(detail::MapSubscriber<K, V>& s, const engine::runtime::detail::WakerPtr& w) {
    std::lock_guard lock(s.mutex);
    if (!s.replace && s.pending.empty()) {
      if (s.ended) return select_value();
      if (w) s.waiters.add(w);
      return std::nullopt;
    }
    std::vector<Diff> out;
    out.reserve(s.pending.size() + 1);
    if (s.replace) {
      out.push_back(Diff::replace(std::move(*s.replace)));
      s.replace.reset();
    }
    for (auto& [k, d] : s.pending) out.push_back(std::move(d));
    s.pending.clear();
    return select_value(std::move(out));
  }

  std::shared_ptr<detail::MapSubscriber<K, V>> sub_;
};

template <class K, class V>
MapDiffs<K, V> OrderedMap<K, V>::subscribe(Merge merge) {
  auto sub = std::make_shared<detail::MapSubscriber<K, V>>();
  sub->merge = std::move(merge);
  std::unique_lock lock(state_->mutex);
  if (!state_->entries.empty())
    sub->replace.emplace(state_->entries.begin(), state_->entries.end());
  state_->subscribers.push_back(sub);
  return MapDiffs<K, V>(std::move(sub));
}

}  // namespace engine_signal::reactive
