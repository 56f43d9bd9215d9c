// Cell<T>: a value shared between tasks that others can watch.
//
//   Cell<UserState> state(initial);
//   auto w = state.watch();                       // held weakly by the cell
//   while (auto v = co_await w.next()) use(*v);   // the value at once, then after each change
//   state.set(next);                              // wakes every watcher, then frees the lock
//
// Rules:
// - The value lives under a read-write lock. A fault (an exception) while the write lock is held
//   poisons the cell: every later lock faults with "poison".
// - `Cell` handles are owners. Watchers never keep the value alive for writers: when the last
//   owner goes, every watcher is woken one last time and, once it has taken a change still
//   pending, ends (`next` yields nothing).
// - A watcher yields the current value on its first `next`, then once per change it has not yet
//   taken (changes made while it was busy fold into one: it sees the newest value).
// - Writers: `set` replaces the value; `write()` gives a guard whose `replace` marks it replaced,
//   and the watchers are woken on release only when it was; `update(fn)` edits in place under one
//   write lock and wakes only when `fn` returns true. Watchers are woken while the write lock is
//   still held, so a woken watcher always reads the value that woke it or a newer one.
// - Notification visits the watcher list in order, drops the watchers that are gone and compacts
//   the list in place, also when a fault cuts the visit short.
// A watcher is a select source (engine/runtime/select.h) and its waits honour Asio cancellation.
// No lock is ever held across a wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "engine/runtime/fault.h"
#include "engine/runtime/poll.h"

namespace engine_signal::reactive {

namespace rt = engine::runtime;
namespace detail {

// A watcher's state. `changed` and `parked` form a handshake without the lock: a notifier stores
// `changed` and then looks at `parked`; a waiting watcher stores `parked` and then looks at
// `changed` again (both sequentially consistent), so either the notifier sees the parked waiter
// and wakes it under the lock, or the watcher sees the change. A notifier with nobody parked
// takes no lock at all.
struct WatcherState {
  std::mutex mutex;
  std::atomic<bool> changed{true};  // the first take yields at once
  std::atomic<bool> ended{false};   // the last owner is gone
  std::atomic<bool> parked{false};  // a waiter has been registered
  rt::detail::WaitQueue waiters;    // under `mutex`

  void wake(bool has_changed) {
    if (has_changed) changed.store(true);
    if (!parked.load()) return;
    std::lock_guard lock(mutex);
    waiters.wake_all();
    parked.store(false);  // a woken waiter parks again (under the lock) if it still waits
  }
  void end() {
    ended.store(true);
    std::lock_guard lock(mutex);
    waiters.wake_all();
  }
};

// Visits `list` in order, calls `visit` on each live entry and drops the gone ones; the list is
// compacted on the way out whatever happens in `visit`.
template <class W, class F>
void visit_and_compact(std::vector<std::weak_ptr<W>>& list, F&& visit) {
  std::size_t kept = 0;
  std::size_t next = 0;
  struct Compact {
    std::vector<std::weak_ptr<W>>& list;
    std::size_t& kept;
    std::size_t& next;
    ~Compact() {
      // Entries not yet visited (a fault cut the visit short) are kept as they are.
      for (std::size_t j = next; j < list.size(); ++j) {
        if (kept != j) list[kept] = std::move(list[j]);
        ++kept;
      }
      list.resize(kept);
    }
  } compact{list, kept, next};
  while (next < list.size()) {
    std::size_t i = next++;
    auto live = list[i].lock();
    if (!live) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
    visit(*live);
  }
}

template <class T>
struct CellState {
  explicit CellState(T v) : value(std::move(v)) {}

  std::shared_mutex mutex;
  bool poisoned = false;  // read and written under `mutex`
  T value;

  std::mutex watchers_mutex;  // taken after `mutex` when both are held
  std::vector<std::weak_ptr<WatcherState>> watchers;
  std::size_t owners = 1;  // under watchers_mutex
  bool ended = false;      // under watchers_mutex

  void check_poison() const {
    if (poisoned) engine::fault("poison");
  }

  // Wakes every live watcher (marking a change when `has_changed`); drops the gone ones.
  void notify(bool has_changed) {
    std::lock_guard lock(watchers_mutex);
    visit_and_compact(watchers, [&](WatcherState& w) { w.wake(has_changed); });
  }
};

}  // namespace detail

template <class T>
class CellWatch;

// The write guard: exclusive access until it is destroyed. Destroying it during a fault poisons
// the cell; destroying it after `replace` wakes the watchers before the lock is freed.
template <class T>
class CellWriteGuard {
 public:
  explicit CellWriteGuard(std::shared_ptr<detail::CellState<T>> state)
      : state_(std::move(state)), lock_(state_->mutex), exceptions_(std::uncaught_exceptions()) {
    if (state_->poisoned) {
      lock_.unlock();
      engine::fault("poison");
    }
  }
  CellWriteGuard(const CellWriteGuard&) = delete;
  CellWriteGuard& operator=(const CellWriteGuard&) = delete;
  ~CellWriteGuard() {
    if (std::uncaught_exceptions() > exceptions_) {
      state_->poisoned = true;
      return;
    }
    if (replaced_) state_->notify(true);
  }

  T& operator*() noexcept { return state_->value; }
  T* operator->() noexcept { return &state_->value; }
  // Puts `value` in place and marks the guard replaced.
  void replace(T value) {
    [[maybe_unused]] T old = std::exchange(state_->value, std::move(value));
    replaced_ = true;
  }
  // Marks the value as changed in place.
  void mark_replaced() noexcept { replaced_ = true; }
  bool replaced() const noexcept { return replaced_; }

 private:
  std::shared_ptr<detail::CellState<T>> state_;
  std::unique_lock<std::shared_mutex> lock_;
  int exceptions_;
  bool replaced_ = false;
};

template <class T>
class Cell {
 public:
  explicit Cell(T value = T{}) : state_(std::make_shared<detail::CellState<T>>(std::move(value))) {}
  Cell(const Cell& other) : state_(other.state_) {
    std::lock_guard lock(state_->watchers_mutex);
    ++state_->owners;
  }
  Cell(Cell&&) noexcept = default;
  Cell& operator=(Cell other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Cell() { release(); }

  // A copy of the value, taken under the read lock.
  T get() const {
    std::shared_lock lock(state_->mutex);
    state_->check_poison();
    return state_->value;
  }

  // Runs `f(const T&)` under the read lock and returns its result.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(state_->mutex);
    state_->check_poison();
    return std::forward<F>(f)(static_cast<const T&>(state_->value));
  }

  // Replaces the value and wakes every watcher.
  void set(T value) {
    [[maybe_unused]] T old = [&] {
      CellWriteGuard<T> guard(state_);
      T previous = std::exchange(*guard, std::move(value));
      guard.mark_replaced();
      return previous;
    }();
    // `old` is destroyed here, after the lock.
  }

  // Edits the value under one write lock; the watchers are woken only when `f(T&)` returns true.
  template <class F>
  bool update(F&& f) {
    CellWriteGuard<T> guard(state_);
    bool changed = std::forward<F>(f)(*guard);
    if (changed) guard.mark_replaced();
    return changed;
  }

  CellWriteGuard<T> write() { return CellWriteGuard<T>(state_); }

  // A new watcher; its first `next` yields the current value.
  CellWatch<T> watch() const;

  std::size_t owner_count() const {
    std::lock_guard lock(state_->watchers_mutex);
    return state_->owners;
  }
  // Registered watchers (gone ones are dropped at the next notification).
  std::size_t watcher_count() const {
    std::lock_guard lock(state_->watchers_mutex);
    return state_->watchers.size();
  }
  bool same_cell(const Cell& other) const noexcept { return state_ == other.state_; }
  // An identity of the cell (equal for every handle of one cell).
  const void* id() const noexcept { return state_.get(); }

 private:
  void release() {
    if (!state_) return;
    std::vector<std::weak_ptr<detail::WatcherState>> watchers;
    {
      std::lock_guard lock(state_->watchers_mutex);
      if (--state_->owners > 0) return;
      state_->ended = true;
      watchers.swap(state_->watchers);
    }
    for (auto& w : watchers)
      if (auto live = w.lock()) live->end();
  }

  std::shared_ptr<detail::CellState<T>> state_;
};

// A watcher of one cell. It keeps the cell's storage but is no owner. Move-only.
template <class T>
class CellWatch {
 public:
  CellWatch(CellWatch&&) noexcept = default;
  CellWatch& operator=(CellWatch&&) noexcept = default;
  CellWatch(const CellWatch&) = delete;

  // The value at once on the first call, then after each change not yet taken; nothing once the
  // last owner is gone and no change is left.
  rt::Task<std::optional<T>> next() {
    auto state = state_;
    auto watcher = watcher_;
    return rt::detail::poll_ready<std::optional<T>>(
        [state, watcher](const rt::detail::WakerPtr& w) { return poll(*state, *watcher, w); });
  }

  // Select support (engine/runtime/select.h).
  using select_value = std::optional<T>;
  std::optional<select_value> poll_select(const rt::detail::WakerPtr& w) { return poll(*state_, *watcher_, w); }

 private:
  friend class Cell<T>;
  CellWatch(std::shared_ptr<detail::CellState<T>> state, std::shared_ptr<detail::WatcherState> watcher)
      : state_(std::move(state)), watcher_(std::move(watcher)) {}

  static std::optional<std::optional<T>> poll(detail::CellState<T>& state, detail::WatcherState& watcher,
                                               const rt::detail::WakerPtr& w) {
    if (!take_change(watcher, w)) {
      if (watcher.ended.load() && !watcher.changed.load()) return std::optional<std::optional<T>>(std::optional<T>());
      return std::nullopt;
    }
    // The change is taken: read the newest value (a writer may already have replaced it again,
    // which only marks another change).
    std::shared_lock lock(state.mutex);
    state.check_poison();
    return std::optional<std::optional<T>>(std::optional<T>(state.value));
  }

  // True when a change was pending (it is now taken). Otherwise parks `w` (when given), unless
  // the watcher has ended.
  static bool take_change(detail::WatcherState& watcher, const rt::detail::WakerPtr& w) {
    if (watcher.changed.exchange(false)) return true;
    if (watcher.ended.load() || !w) return false;
    std::lock_guard lock(watcher.mutex);
    watcher.waiters.add(w);
    watcher.parked.store(true);
    // A change stored before `parked` was seen by nobody: take it now.
    return watcher.changed.exchange(false);
  }

  std::shared_ptr<detail::CellState<T>> state_;
  std::shared_ptr<detail::WatcherState> watcher_;
};

template <class T>
CellWatch<T> Cell<T>::watch() const {
  auto watcher = std::make_shared<detail::WatcherState>();
  {
    std::lock_guard lock(state_->watchers_mutex);
    if (state_->ended) watcher->ended.store(true);
    else state_->watchers.push_back(watcher);
  }
  return CellWatch<T>(state_, std::move(watcher));
}

}  // namespace engine_signal::reactive
