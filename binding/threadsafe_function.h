// A Node-API thread-safe function that runs closures on the JavaScript thread, sendable from any
// thread. The module keeps two per environment: the drop queue and the channel (instance_state.h).
//
// Batches. A wake-up of the JavaScript thread costs more than most closures it runs, so closures
// that settle promises (`send_batched`) share one: the first one queued while no batch is waiting
// queues a single host call, and every closure sent before that call runs joins it; the JavaScript
// thread then runs the whole batch in one turn, in the order sent. A plain `send` made while a batch
// waits joins the batch too, so closures of one function always run in the order they were sent;
// otherwise it is one host call per closure (a producer that counts its closures one by one, such as
// a delivery window, keeps that). A batch the host drops unrun (teardown) drops its closures unrun.
//
// Lifetime. `create` hands out a holder; when the last copy of the holder goes (on any thread) the
// host's function is released, unless it is already closing. The host may also close it first
// (environment teardown): its finalizer marks it closing under the same mutex that every send takes,
// so no send touches the host's function after the host has freed it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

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
  // Any thread. The same, joining the waiting batch or starting one (see above).
  std::expected<void, SendError> send_batched(JsClosure closure);

  // JavaScript thread: whether the function keeps the host's event loop alive. Failing statuses
  // are faults.
  void ref(napi_env env);
  void unref(napi_env env);

  bool closing() const;

  // JavaScript thread: true when no host call of this function waits to run (nothing sent to it
  // is still queued, alone or in a batch).
  bool idle() const noexcept { return host_calls_.load(std::memory_order_acquire) == 0; }

  ThreadsafeFunction() = default;
  ThreadsafeFunction(const ThreadsafeFunction&) = delete;
  ThreadsafeFunction& operator=(const ThreadsafeFunction&) = delete;

 private:
  class BatchRun;

  void release();
  // Under `mutex_`: hands `boxed` to the host unless closing, counted in `host_calls_` until it runs
  // or is dropped; on a refusal the host keeps nothing (a closing host marks the function closing).
  bool queue_on_host(JsClosure* boxed);
  std::expected<void, SendError> call_host(std::unique_ptr<JsClosure> boxed);
  // The waiting batch's closures if `id` is still the waiting batch (else none), and no batch waits.
  std::vector<JsClosure> take_batch(std::uint64_t id);
  void run_batch(napi_env env, std::uint64_t id);
  void drop_batch(std::uint64_t id) noexcept;
  static void call_js(napi_env env, napi_value, void* context, void* data);
  static void finalize(napi_env env, void* data, void* hint);

  mutable std::mutex mutex_;
  bool closing_ = false;
  napi_threadsafe_function function_ = nullptr;
  // The function's own owner (not a holder): a queued batch keeps the core, never the host's function.
  std::weak_ptr<ThreadsafeFunction> self_;
  // Closures of the batch whose host call waits; `batch_id_` names that call (0: none waits).
  std::vector<JsClosure> batch_;
  // Empty storage of a batch that has run, reused by the next one (no allocation per batch).
  std::vector<JsClosure> spare_;
  std::uint64_t batch_id_ = 0;
  std::uint64_t last_batch_id_ = 0;
  // Host calls queued and not yet run or dropped by the host.
  std::atomic<std::size_t> host_calls_{0};
};

// JavaScript thread: false once the environment can no longer run JavaScript (a worker being
// terminated or torn down); closures for it are dropped unrun.
bool can_run_javascript(napi_env env) noexcept;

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
