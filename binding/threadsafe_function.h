// A Node-API thread-safe function that runs closures on the JavaScript thread, sendable from any
// thread. The module keeps two per environment: the drop queue and the channel (instance_state.h).
//
// Lifetime. `create` hands out a holder; when the last copy of the holder goes (on any thread) the
// host's function is released, unless it is already closing. The host may also close it first
// (environment teardown): its finalizer marks it closing under the same mutex that every send takes,
// so no send touches the host's function after the host has freed it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "binding/node_api.h"

namespace binding {

// Work for the JavaScript thread. It may fault or leave a JavaScript exception pending; both are
// reported as an unhandled rejection. A closure dropped without running (teardown) just ends.
using JsClosure = std::move_only_function<void(napi_env)>;

// The error of a send that could not queue its closure; the closure has been dropped.
struct SendError {
  static constexpr std::string_view text = "SendError";
};

class ThreadsafeFunction {
 public:
  // JavaScript thread. A new, referenced thread-safe function; a failing status is a fault.
  static std::shared_ptr<ThreadsafeFunction> create(napi_env env);

  // Any thread. Queues `closure`; fails with SendError (dropping the closure) when the function
  // is closing or the host refuses the call.
  std::expected<void, SendError> send(JsClosure closure);

  // JavaScript thread: whether the function keeps the host's event loop alive. Failing statuses
  // are faults.
  void ref(napi_env env);
  void unref(napi_env env);

  bool closing() const;

  ThreadsafeFunction() = default;
  ThreadsafeFunction(const ThreadsafeFunction&) = delete;
  ThreadsafeFunction& operator=(const ThreadsafeFunction&) = delete;

 private:
  void release();
  static void call_js(napi_env env, napi_value, void* context, void* data);
  static void finalize(napi_env env, void* data, void* hint);

  mutable std::mutex mutex_;
  bool closing_ = false;
  napi_threadsafe_function function_ = nullptr;
};

// Runs one closure on the JavaScript thread under the fault guard; a fault or a pending exception
// becomes a rejected promise of its own (an unhandled rejection the host reports).
void run_js_closure(napi_env env, JsClosure& closure) noexcept;

// The message of the unhandled rejection for each outcome of a closure.
inline constexpr std::string_view closure_fault_and_exception_text =
    "a closure on the JavaScript thread faulted and left an exception pending";
inline constexpr std::string_view closure_exception_text = "a closure on the JavaScript thread threw an exception";
inline constexpr std::string_view closure_fault_text = "a closure on the JavaScript thread faulted";
inline constexpr std::string_view unknown_fault_text = "the fault is of an unknown kind";

}  // namespace binding
