// The engine runtime: one multi-threaded io_context with its worker threads, plus a blocking pool
// for work that blocks a thread (system name lookups, file reads and writes). It is built by the
// first caller of `engine_runtime()` (any thread; concurrent first callers wait for the one build)
// and never destroyed: it is leaked on purpose so that nothing of it runs in static destructors at
// process exit. At exit its workers finish the handlers they are running and park for good (the
// exit waits up to 2 s for that) before the exit handlers of what was set up earlier run, and,
// once `park_workers_before_exit_handlers` has been called, before any exit handler at all. A
// build that failed stays failed: every later call faults too.
//
// Hand-offs between threads. A request should cross threads only where it must (a caller's thread
// to the runtime and back); every needless hop costs a thread wake-up, which costs more than most
// of the work. The rules, which every task, channel, socket and timer on the runtime follows:
//
// - Work made on a worker stays on that worker. What a handler running on a worker posts, defers
//   or spawns onto the runtime goes to that worker's own queue and runs there after the handler
//   returns; no idle worker is woken for it, and a worker that takes a handler while more wait
//   does not wake another one either. (The io_context runs with concurrency hint 1 on several
//   threads: it keeps its locks, only its hand-offs change.)
// - Work from outside the workers (the JavaScript thread, the blocking pool, a test's thread)
//   wakes one idle worker, or the one waiting for sockets and timers. Tasks started from outside
//   in a burst share that one wake-up (`spawn_detached`): the exports of one JavaScript turn are
//   all started by the worker that takes the first, and then stay on it by the rule above.
// - Results go back to the JavaScript thread in batches, one wake-up of its event loop for every
//   settle queued before it runs (binding/threadsafe_function.h), not one per promise.
// - A request need not cross threads at all: a JavaScript environment's loop context
//   (binding/loop_context.h over polled_context.h) is an io_context of its own that the
//   environment's event loop runs on the JavaScript thread. httpRequest's tasks start there, their
//   transfers wait for their sockets and timers there, and they settle their promises there, on
//   the spot. What another thread wakes there (a blocking job's result, a source fed by a worker)
//   is posted to it and runs on the loop's next turn. The rules here hold for it with one thread;
//   in particular a handler there never blocks, and waits for the engine runtime only by awaiting.
// - Process-wide work has one home besides the runtime: the main environment's loop context (a
//   polled context marked home; spawn.h). The quote connection (both sockets with their
//   transports, heartbeats, supervisors and reconnections, the refreshes, the wsClient event
//   pump) is made there when the main JavaScript thread makes it, so that a quote call of the main
//   environment, its write, its answer's read and its settle all run in one callback of that
//   thread, and the pump calls the wsClient callback at the end of that same callback. The rule
//   that places it is where a task is started from, not what it is: inside a turn of the home, or
//   inside a `HomeScope` the host opens around the exports that make the connection, `spawn(task)`
//   and `spawn_detached` (and `runtime_interval`, `spawn_executor()`) start on the home; anywhere
//   else (a worker, a worker environment's loop, a test's thread) on the runtime, as before. A
//   child so lands beside its parent, and the work a home turn starts for others (the
//   de-duplicated token renewal of httpRequest names its caller's executor itself) stays on the
//   main thread, which outlives every other environment. JavaScript called from a home turn runs
//   outside the scope (`NoHomeScope`): what it starts goes where it goes from any other call.
//   What the home hosts must never block either: certificate stores come from the shared cache,
//   name lookups from the blocking pool. Other threads use what lives there across threads, as
//   they would use it on the runtime (a worker environment's quote calls, a runtime task's
//   subscribe); the main thread must keep its loop turning for them.
// - Socket readiness and timer expiry are handled by whichever worker waits in the reactor; the
//   handlers they complete run on that worker.
// - A woken wait (channel, oneshot, notify, watch, select, a blocking job's result) resumes its
//   task as a continuation of the waking handler: on the waker's worker, as soon as the waking
//   handler returns. Never inline inside the waker: the waker holds its source's lock then.
// - A task keeps its strand for life; the strand only serialises, it does not pin a thread, so a
//   task resumes on the worker that woke it.
// - A time-out (timeout.h) adds no hop: its work starts at once on the caller's strand, and the
//   caller resumes inside the handler in which the work ended (or, after the deadline, in which the
//   cancelled work gave up).
// - Four paths skip a task on purpose, because the task would only forward: a send into an idle
//   WebSocket transport writes on the sender's worker inside the transport's strand; frames read
//   while that transport's task is idle go onto its event channel from the read's completion,
//   every whole frame already in memory with one wake (both in ws/transport/transport.h); an
//   answer among them completes its request right there when the binary wire's receive task is
//   idle with nothing queued before it (`WireIntake`, ws/binary/wire.h); and the receive task hands
//   quote pushes straight to the event pump's outbox (ws/binary/push_sink.h) instead of through a
//   channel and the pump.
// - An export that starts its task on its environment's loop context and runs it within the call
//   (`LoopContext::CallRun` over `PolledContext::StartAndRun`) neither wakes that loop's reactor
//   for the start nor asks it before running: the work runs right there, and what sockets and
//   timers made ready waits for the loop's next turn.
//
// What follows from the rules: a handler on a worker must never block waiting for other runtime
// work (a future of another task, a lock held across a wait). Work it made may sit in its own
// queue behind it, so such a wait never ends. Blocking calls go to the blocking pool
// (`spawn_blocking`); long computations too, since nothing else runs on their worker meanwhile.
//
// This header stays free of Asio; the executor-level API is in spawn.h.
#pragma once

#include <cstddef>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace engine::runtime {

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual boost::asio::io_context& io_context() noexcept = 0;
  virtual boost::asio::thread_pool& blocking_pool() noexcept = 0;
  virtual std::size_t worker_count() const noexcept = 0;
};

// The process-wide engine runtime, built on first use.
Runtime& engine_runtime();

// True once the engine runtime has been built (it never goes away again).
bool engine_runtime_built() noexcept;

// True on the engine runtime's worker threads.
bool on_engine_worker() noexcept;

// Called on the process's main thread (elsewhere it does nothing), before or after the runtime is
// built: when the process exits from that thread, the workers park before any exit handler runs.
// Without it they park in an exit handler registered when the runtime was built, which runs only
// after the destructors of statics made later (say, a table first used on a worker), so a worker
// could still be using such a static while it is destroyed. Hosts call it once at load.
void park_workers_before_exit_handlers() noexcept;

}  // namespace engine::runtime
