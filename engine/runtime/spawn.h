// Tasks on the engine runtime.
//
//   AbortHandle h = spawn(run_session(std::move(socket)));   // starts at once
//   h.abort();        // or let `h` go out of scope: the task is cancelled
//   spawn(work()).detach();                                    // runs until it ends by itself
//
// A task runs in a strand of its own, so its coroutine never runs on two threads at once and the
// kit's awaitables may be used from it. Aborting emits a terminal Asio cancellation into the task:
// the operation it awaits completes with `operation_aborted` (an exception in the coroutine) and
// every later wait fails the same way. An exception that escapes a task is handed to the fault hook
// chain (a `Fault` made by `fault()` has already been reported and is not reported twice; a
// cancellation is no fault); it never reaches std::terminate and never escapes an Asio handler.
//
// A g++ 12 bug that bites every coroutine: a lambda or a brace-initialised aggregate made as a
// temporary inside a statement with `co_await` is destroyed twice when it has a non-trivial
// destructor (`co_await tx.send(Event{id, text})`, `co_await spawn_blocking([s] {...})`): heap
// corruption. Make it a named local in its own statement and pass `std::move(name)`. Types with
// their own constructors (std::string, std::shared_ptr, awaitables) are not affected.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/runtime/poll.h"

namespace engine::runtime {

namespace detail {
struct TaskState;
}

// Owns the right to cancel one task. Destroying the handle aborts the task unless it was
// detached; moving it moves that right.
class [[nodiscard]] AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  AbortHandle(AbortHandle&&) noexcept = default;
  AbortHandle& operator=(AbortHandle&& other) noexcept;
  AbortHandle(const AbortHandle&) = delete;
  AbortHandle& operator=(const AbortHandle&) = delete;
  ~AbortHandle();

  // Requests cancellation of the task. Thread-safe; does nothing once the task has ended.
  void abort();
  // Lets the task run on without this handle.
  void detach() noexcept;
  // True once the task's coroutine has completed (normally, by an exception or by cancellation).
  bool is_finished() const noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// The engine runtime's executor and its blocking pool's executor (builds the runtime).
asio::any_io_executor engine_executor();
asio::any_io_executor blocking_executor();

// A home: the one polled context (polled_context.h) that may host process-wide work besides the
// engine runtime, the loop context of the host's main JavaScript environment. While a `HomeScope`
// is open on a thread, what that thread starts without naming an executor starts on the home
// instead of the engine runtime: `spawn(task)`, `spawn_detached(task)`, `runtime_interval` and
// `spawn_executor()` all follow it. A home context opens one around each of its turns, so a task
// running there starts its children beside itself; the host opens one around the calls that make
// process-wide work on its main JavaScript thread (binding/loop_context.h). Everything else (a
// worker's turn, a worker environment's loop, a test's thread) has none and uses the runtime.
//
// Why only the main environment's loop: what lives on a home lives as long as its context, and a
// loop context destroys its pending work when its environment is torn down. The main
// environment's is torn down only as the process ends; a worker environment's may go at any
// time, and with it work that other environments would still wait on.
class HomeScope {
 public:
  explicit HomeScope(const asio::any_io_executor& home) noexcept;
  ~HomeScope();
  HomeScope(const HomeScope&) = delete;
  HomeScope& operator=(const HomeScope&) = delete;

 private:
  asio::any_io_executor home_;
  const asio::any_io_executor* outer_;
};

// Closes every `HomeScope` of this thread for its life: for JavaScript called from a turn of the
// home, where what it starts must go where it goes from any other JavaScript call.
class NoHomeScope {
 public:
  NoHomeScope() noexcept;
  ~NoHomeScope();
  NoHomeScope(const NoHomeScope&) = delete;
  NoHomeScope& operator=(const NoHomeScope&) = delete;

 private:
  const asio::any_io_executor* outer_;
};

// The executor `spawn(task)` starts a task on from this thread now: the home's inside a
// `HomeScope`, else the engine runtime's (which this builds).
asio::any_io_executor spawn_executor();

// True inside a `HomeScope` on this thread.
bool in_home_scope() noexcept;

// Starts `task` on the engine runtime, or on the home inside a `HomeScope`.
AbortHandle spawn(Task<void> task, std::source_location where = std::source_location::current());
// Starts `task` on `executor` (tests use their own io_context).
AbortHandle spawn(const asio::any_io_executor& executor, Task<void> task,
                  std::source_location where = std::source_location::current());

// Starts `task` on the engine runtime with no handle (as `spawn(task).detach()`). Tasks started so
// from outside the workers in a burst (the exports of one JavaScript turn) share one wake-up: the
// first one queued while none waits posts one hand-off, and the worker that takes it starts them
// all, in the order queued; on a worker it is `spawn` at once. Inside a `HomeScope` it is `spawn`
// on the home at once.
void spawn_detached(Task<void> task, std::source_location where = std::source_location::current());

// Starts `task` on `executor` with no handle, for an executor whose context one thread alone runs
// (a polled context's, polled_context.h). Nothing of such a task can run on two threads at once
// anyway, so it gets no strand of its own; and with no handle nobody can abort it, so it carries no
// cancellation: its waits get no slot, and what it awaits installs no cancellation handler. It ends
// by itself, or its frame goes with the context. An exception that ends it is reported as `spawn`
// reports it. Not for the engine runtime's context, which several threads run.
void spawn_detached_on_one_thread(const asio::any_io_executor& executor, Task<void> task,
                                  std::source_location where = std::source_location::current());

// Reports an exception that ended a task (see above). Exposed for tests and the binding.
void report_task_exception(std::exception_ptr e, std::source_location where) noexcept;

namespace detail {

void post_blocking(std::move_only_function<void()> job);

template <class R>
struct BlockingState {
  std::mutex mutex;
  std::optional<std::variant<R, std::exception_ptr>> outcome;
  WaitQueue waiters;
};

}  // namespace detail

namespace detail {

template <class Stored>
Task<Stored> await_blocking(std::shared_ptr<BlockingState<Stored>> state) {
  using Outcome = std::variant<Stored, std::exception_ptr>;
  auto attempt = [state](const WakerPtr& w) -> std::optional<Outcome> {
    std::lock_guard lock(state->mutex);
    if (state->outcome) return std::move(*state->outcome);
    if (w) state->waiters.add(w);
    return std::nullopt;
  };
  Outcome outcome = co_await poll_ready<Outcome>(std::move(attempt));
  if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));
  co_return std::move(std::get<0>(outcome));
}

template <class Stored>
Task<void> await_blocking_void(std::shared_ptr<BlockingState<Stored>> state) {
  co_await await_blocking<Stored>(std::move(state));
}

}  // namespace detail

// Runs `f` on the blocking pool and completes with its result (or its exception). The job is
// queued at the call. Cancelling the wait completes it at once; `f` itself runs to its end and its
// result is discarded.
template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::variant<Stored, std::exception_ptr>;
  auto state = std::make_shared<detail::BlockingState<Stored>>();
  detail::post_blocking([state, f = std::move(f)]() mutable {
    Outcome outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        outcome.template emplace<0>();
      } else {
        outcome.template emplace<0>(f());
      }
    } catch (...) {
      outcome.template emplace<1>(std::current_exception());
    }
    std::lock_guard lock(state->mutex);
    state->outcome.emplace(std::move(outcome));
    state->waiters.wake_all();
  });
  if constexpr (std::is_void_v<R>)
    return detail::await_blocking_void<Stored>(std::move(state));
  else
    return detail::await_blocking<Stored>(std::move(state));
}

}  // namespace engine::runtime
