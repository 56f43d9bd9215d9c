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
// Hosts without an event loop to watch (a test host, a host lacking the functions) have none:
// `loop_context` answers null and the callers use the engine runtime as before.
#pragma once

#include <memory>

#include "binding/node_api.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace binding {

class LoopContext {
 public:
  virtual ~LoopContext() = default;
  virtual boost::asio::io_context& io_context() noexcept = 0;
  virtual napi_env env() const noexcept = 0;
  // Per-environment state of a feature that runs on the context, dropped before the context's
  // pending work at teardown (a transport client bound to the context, say).
  virtual std::shared_ptr<void>& feature_slot(int which) noexcept = 0;
  // JavaScript thread, inside a call from JavaScript (an export): runs the work ready now, as a
  // turn does, so that work the call just started gets as far as it can before the call returns.
  // The run is not the context's turn (`running_loop_of` stays false): what settles a promise in it
  // hands the settle on as from another thread. Does nothing while the context runs its work
  // already.
  virtual void run_ready_in_call() noexcept = 0;
};

// JavaScript thread: the environment's loop context, made on first use; null when the host has
// no event loop this module can watch.
LoopContext* loop_context(napi_env env);

// True on a thread that is running a loop context's ready work for `env` now: JavaScript may be
// called (a handle scope and a callback scope are open).
bool running_loop_of(napi_env env) noexcept;

}  // namespace binding
