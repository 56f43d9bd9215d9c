// Guarded<T>: a value that can only be reached while its lock is held.
//
//   Guarded<std::map<K, V>> table;
//   table.lock()->emplace(k, v);            // one statement under the lock
//   { auto t = table.lock(); t->erase(k); }  // a block under the lock
//
// With a shared mutex (`Guarded<T, std::shared_mutex>`) `read()` takes the lock shared and gives
// const access. An accessor must never be held across `co_await`.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace engine::runtime {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  template <class Value, class Lock>
  class Access {
   public:
    Access(Value& value, Lock lock) : value_(&value), lock_(std::move(lock)) {}
    Value& operator*() const noexcept { return *value_; }
    Value* operator->() const noexcept { return value_; }
    Value& get() const noexcept { return *value_; }

   private:
    Value* value_;
    Lock lock_;
  };

  using Locked = Access<T, std::unique_lock<Mutex>>;
  using Shared = Access<const T, std::shared_lock<Mutex>>;

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Exclusive access for the life of the accessor.
  Locked lock() { return Locked(value_, std::unique_lock<Mutex>(mutex_)); }

  // Shared (read) access; only with a shared mutex.
  Shared read() const
    requires requires(Mutex& m) { m.lock_shared(); }
  {
    return Shared(value_, std::shared_lock<Mutex>(mutex_));
  }

  // Runs `f(value)` under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    std::unique_lock<Mutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // A copy of the value, taken under the lock.
  T get() const
    requires std::is_copy_constructible_v<T>
  {
    if constexpr (requires(Mutex& m) { m.lock_shared(); }) {
      std::shared_lock<Mutex> lock(mutex_);
      return value_;
    } else {
      std::unique_lock<Mutex> lock(mutex_);
      return value_;
    }
  }

  // Replaces the value and returns the old one.
  T replace(T value) {
    std::unique_lock<Mutex> lock(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  mutable Mutex mutex_;
  T value_{};
};

}  // namespace engine::runtime
