// `SharedSlot<T>`: a shared pointer that threads read and replace, like std::atomic<std::shared_ptr>,
// for the slots every request reads (the current transport, the current binary client).
//
// The standard library's atomic shared pointer guards its pointer with a spin lock; with more
// runnable threads than cores, a reader preempted while holding it leaves every other reader
// spinning through its whole time slice. Here the guard is a mutex: a blocked reader sleeps, and a
// free one costs the same two atomic operations. A replaced pointer is released after the lock is
// let go, so no destructor runs under it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace engine::ws::connection {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}  // NOLINT: as the atomic's
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<T> value) { (void)exchange(std::move(value)); }

  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;
  }

  // Replaces the pointer with `desired` when it is `expected` (the same object); otherwise puts the
  // current one into `expected`.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> old;
    std::unique_lock lock(mutex_);
    if (value_ == expected) {
      old = std::exchange(value_, std::move(desired));
      lock.unlock();
      return true;
    }
    expected = value_;
    lock.unlock();
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace engine::ws::connection
