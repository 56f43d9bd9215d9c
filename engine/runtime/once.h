// OnceCell<T>: a process-wide value built by whoever needs it first. Concurrent first callers wait
// for the one build; a build that fails leaves the cell failed for good, and every later `get`
// faults too (a half-made global is never retried behind the caller's back).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "engine/runtime/fault.h"

namespace engine::runtime {

template <class T>
class OnceCell {
 public:
  explicit OnceCell(std::string name) : name_(std::move(name)) {}

  // The value, built by `build()` (returning T* or std::unique_ptr<T>) on the first call. The
  // cell never destroys it.
  template <class Build>
  T& get(Build&& build, std::source_location where = std::source_location::current()) {
    if (T* v = value_.load(std::memory_order_acquire)) return *v;
    std::unique_lock lock(mutex_);
    if (T* v = value_.load(std::memory_order_relaxed)) return *v;
    if (failed_) fault(name_ + " is unavailable: its creation failed earlier", where);
    T* made = nullptr;
    try {
      made = release(std::forward<Build>(build)());
    } catch (const Fault&) {
      failed_ = true;
      throw;
    } catch (const std::exception& e) {
      failed_ = true;
      lock.unlock();
      fault("fail to build " + name_ + ": " + e.what(), where);
    }
    if (made == nullptr) {
      failed_ = true;
      lock.unlock();
      fault("fail to build " + name_, where);
    }
    value_.store(made, std::memory_order_release);
    return *made;
  }

  // The value when it was built, else null.
  T* peek() const noexcept { return value_.load(std::memory_order_acquire); }
  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  static T* release(T* p) { return p; }
  static T* release(std::unique_ptr<T> p) { return p.release(); }

  std::string name_;
  mutable std::mutex mutex_;
  std::atomic<T*> value_{nullptr};
  bool failed_ = false;
};

}  // namespace engine::runtime
