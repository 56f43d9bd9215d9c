// Poisonable<T>: a value under a read-write lock that a fault poisons.
//
//   Poisonable<std::map<K, V>> table;
//   table.write()->emplace(k, v);             // exclusive, for one statement
//   { auto t = table.read(); use(*t); }      // shared
//
// When an exception leaves a scope while it holds the write side, the lock is poisoned: every
// later `read` or `write` faults with "poison", since the value may be half changed. An accessor
// must never be held across `co_await`.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "engine/runtime/fault.h"

namespace engine_signal::reactive {

template <class T>
class Poisonable {
 public:
  class Write {
   public:
    explicit Write(Poisonable& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_->poisoned_.load(std::memory_order_relaxed)) {
        lock_.unlock();
        engine::fault("poison");
      }
    }
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;
    ~Write() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_relaxed);
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    Poisonable* owner_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  class Read {
   public:
    explicit Read(const Poisonable& owner) : owner_(&owner), lock_(owner.mutex_) {
      if (owner_->poisoned_.load(std::memory_order_relaxed)) {
        lock_.unlock();
        engine::fault("poison");
      }
    }
    const T& operator*() const noexcept { return owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    const Poisonable* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  Write write() { return Write(*this); }
  Read read() const { return Read(*this); }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace engine_signal::reactive
