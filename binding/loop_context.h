// The loop context of a JavaScript environment: an Asio context run on the environment's own
// thread by its event loop, so that work started there (httpRequest's tasks, their transfers and
// time-outs) never changes threads: the export starts the task on the JavaScript thread, the
// host's loop tells when a socket or timer of it is ready, and the task settles its promise right
// there, inside the same callback, with no hand-off to a worker and none back.
//
// How it runs: the context is an `engine::runtime::PolledContext` whose descriptor a libuv poll
// handle of the environment's loop watches; each callback runs what is ready, inside a handle
// scope and a callback scope, so promises settled there have their reactions run (microtasks and
// next-tick callbacks) as the callback ends. The handle never keeps the loop alive by itself: a
// task keeps it alive through its referenced channel handle, as every task does.
//
// What must hold for work on it: a handler never blocks (blocking work stays on the blocking
// pool, whose results come back as posts), and the tasks started on it belong to the environment:
// when the environment is torn down (worker exit or termination, the main environment's end) the
// loop context stops watching, and destroys what is still pending, on the JavaScript thread, in
// an environment clean-up hook. A pending task's promise then stays pending with its environment.
//
// The main environment's context is also the home (engine/runtime/spawn.h): the process-wide
// quote connection (both sockets, their transports, heartbeats, supervisors, reconnections and
// refreshes, and the wsClient event pump) lives there when it is made on the main JavaScript
// thread, so that a quote request of the main environment, its socket's write, the answer's read
// and the settle all happen in one callback of this thread. The main environment is told by its
// loop being the host's default loop; its context goes only as the process ends (its teardown is
// the last), which is what makes it a safe home for work other environments use: a worker
// environment may make quote calls on that connection from its own loop context (its requests are
// written and answered across threads, as they are from the runtime), and when the worker exits
// only its own pending requests go. The main JavaScript thread must keep its loop turning for
// them: a main thread blocked waiting for a worker's quote answer waits for good.
//
// Hosts without an event loop to watch (a test host, a host lacking the functions) have none:
// `loop_context` answers null and the callers use the engine runtime as before.
#pragma once

#include <memory>
#include <utility>

#include "binding/node_api.h"
#include "binding/threadsafe_function.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace engine::runtime {
class HomeScope;
}  // namespace engine::runtime

namespace binding {

// The calls in flight on a loop context, and whether the last one to end settled in the context's
// own turn (see `LoopContext::call_may_start_here`). Only its JavaScript thread reads and writes it.
struct LoopCallCount {
  std::size_t in_flight = 0;
  bool last_settled_in_turn = true;
};

// One call counted among those in flight on a loop context, from its export until it settles (or
// its task goes unrun with the context). JavaScript thread of that context.
class LoopCall {
 public:
  LoopCall() = default;  // counts nothing
  explicit LoopCall(std::shared_ptr<LoopCallCount> count) noexcept : count_(std::move(count)) { ++count_->in_flight; }
  LoopCall(LoopCall&&) noexcept = default;
  LoopCall& operator=(LoopCall&& other) noexcept {
    end();
    count_ = std::move(other.count_);
    return *this;
  }
  ~LoopCall() { end(); }

  // Ends the count as the call settles, in the context's turn or not.
  void settled(bool in_turn) noexcept {
    if (count_) count_->last_settled_in_turn = in_turn;
    end();
  }

 private:
  void end() noexcept {
    if (count_) --count_->in_flight;
    count_.reset();
  }

  std::shared_ptr<LoopCallCount> count_;
};

class LoopContext {
 public:
  virtual ~LoopContext() = default;
  virtual boost::asio::io_context& io_context() noexcept = 0;
  virtual napi_env env() const noexcept = 0;
  // True for the main environment's context, the home of process-wide work.
  virtual bool is_home() const noexcept = 0;
  // Per-environment state of a feature that runs on the context, dropped before the context's
  // pending work at teardown (a transport client bound to the context, say).
  virtual std::shared_ptr<void>& feature_slot(int which) noexcept = 0;
  // JavaScript thread, inside an export, around starting work on the context that the call then
  // runs at once (`run()`), so that the work gets as far as it can before the call returns: the
  // start wakes nothing, and the run asks nothing of the reactor, as the work runs right here. It
  // runs the handlers queued; what sockets and timers made ready waits for the loop's next turn.
  // The run is not the context's turn (`running_loop_of` stays false): what settles a promise in it
  // hands the settle on as from another thread, and no JavaScript runs inside it. Without
  // `run_now`, or while the context runs its work already, it changes nothing and `run()` does
  // nothing: the work starts on the loop's next turn. Work other threads post meanwhile still wakes
  // the loop, once the run is over.
  class CallRun {
   public:
    CallRun(LoopContext& loop, bool run_now) noexcept : loop_(run_now && loop.hold_for_call_run() ? &loop : nullptr) {}
    ~CallRun() { run(); }
    CallRun(const CallRun&) = delete;
    CallRun& operator=(const CallRun&) = delete;
    void run() noexcept {
      if (LoopContext* loop = std::exchange(loop_, nullptr)) loop->call_run();
    }

   private:
    LoopContext* loop_;
  };

  // A call started now on the context counts among its calls in flight until it settles.
  LoopCall count_call() { return LoopCall(calls_); }
  // True when no call is in flight on the context and the last one settled in the context's turn:
  // a caller with one call at a time, whose next call may start inside the export (with
  // `CallRun`) instead of on the loop's next turn. A call that settled inside the export
  // that started it (it failed at once) settled through its channel; the call its reaction makes
  // then waits for the context's turn, so that a caller retrying at once still lets the loop run.
  bool call_may_start_here() const noexcept { return calls_->in_flight == 0 && calls_->last_settled_in_turn; }

 private:
  // `CallRun`: holds the wake of what is posted now, when a run may follow; then runs it.
  virtual bool hold_for_call_run() noexcept = 0;
  virtual void call_run() noexcept = 0;

  std::shared_ptr<LoopCallCount> calls_ = std::make_shared<LoopCallCount>();
};

// JavaScript thread: the environment's loop context, made on first use; null when the host has
// no event loop this module can watch.
LoopContext* loop_context(napi_env env);

// True on a thread that is running a loop context's ready work for `env` now: JavaScript may be
// called (a handle scope and a callback scope are open).
bool running_loop_of(napi_env env) noexcept;

// Runs `closure` right here when this thread is running `env`'s loop context now (inside its
// callback: a handle scope and a callback scope are open, so what it settles has its reactions run
// as the callback ends) and answers true; as a channel would, it drops the closure unrun, with the
// channel's warning, when the environment can run no JavaScript any more. Anywhere else it answers
// false and leaves `closure` as it was, for the caller to send. JavaScript it calls starts its work
// as from any other call (outside the home scope of the turn).
bool run_here_if_on_loop(napi_env env, JsClosure& closure);

// The same, except that `closure` runs once the loop context has run all its ready work in this
// callback (still inside its handle and callback scopes), not inside the handler running now: for
// JavaScript called while a lock of the caller is held, and for delivery that must not keep the
// context's work going (what the closure drains, the context's handlers refill only on its next
// turn, so a busy producer cannot hold the host's loop inside one callback). Closures so queued run
// in the order queued; dropped unrun when the context goes first.
bool defer_here_if_on_loop(napi_env env, JsClosure& closure);

// JavaScript thread: while it lives, what this thread starts without naming an executor starts on
// the main environment's loop context (a home scope, engine/runtime/spawn.h), when `env` is the main
// environment and has a loop context; otherwise it changes nothing. For the exports that make or
// steer the process-wide quote connection.
class MainLoopScope {
 public:
  explicit MainLoopScope(napi_env env);
  ~MainLoopScope();
  MainLoopScope(const MainLoopScope&) = delete;
  MainLoopScope& operator=(const MainLoopScope&) = delete;

 private:
  std::unique_ptr<engine::runtime::HomeScope> scope_;
};

}  // namespace binding
