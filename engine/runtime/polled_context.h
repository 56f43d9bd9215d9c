// An io_context that another event loop runs, on that loop's one thread: the loop watches
// `wait_fd()` for readability and calls `run_ready()` when it is readable. Nothing ever blocks
// inside: `run_ready()` runs what is ready now (handlers, socket readiness, due timers) and
// returns. It runs one turn's share at most (`handlers_per_turn`): work that always makes more
// (a task draining a long queue, a socket that never runs dry) must not hold the host's loop in
// one callback, away from its timers and other sources. What is left keeps the descriptor
// readable, so the loop comes straight back once it has served the rest.
//
// The file descriptor is the context's reactor's own epoll descriptor. It becomes readable when a
// socket the context waits on is ready, when its earliest timer is due (the reactor keeps its
// timers in a timerfd of that set) and when work is posted from any thread while the context is
// idle: a post wakes the reactor's interrupter (an eventfd of that set) exactly as it would wake a
// thread blocked in `run()`. What a handler running inside `run_ready()` posts runs in the same
// call (within the turn's share), and what is posted from the loop's own thread outside it is
// picked up on the loop's next turn.
//
// Threads. `run_ready()` and the destructor belong to the loop's thread; posting (and everything
// else an executor allows) is fine from any thread. Destroying the context destroys every handler
// still queued or waiting (tasks' frames included) on the loop's thread. Other threads must be done
// posting to it by then: the runtime kit's waits take themselves out when the context goes
// (poll.h), and a task still posting to it from elsewhere is a fault of its owner.
//
// The test clock: `detail::recheck_engine_timers` (timer.cpp) rechecks the timers of every polled
// context alive, as it does the engine runtime's.
//
// This header stays free of Asio.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace engine::runtime {

class PolledContext {
 public:
  // True when this build can make polled contexts (a reactor of the kind checked: one epoll
  // descriptor with a timerfd). Where it is false the constructor faults.
  static bool available() noexcept;

  // Builds the context with its reactor. Faults when the reactor cannot be built or is not of the
  // kind this needs (one epoll descriptor with a timerfd).
  PolledContext();
  ~PolledContext();
  PolledContext(const PolledContext&) = delete;
  PolledContext& operator=(const PolledContext&) = delete;

  boost::asio::io_context& io_context() noexcept;

  // The descriptor to watch for readability (level-triggered).
  int wait_fd() const noexcept;

  // Makes this context a home (spawn.h): each `run_ready()` then runs inside a `HomeScope` of its
  // executor, so the tasks it runs start their children here. For the one context that lives as
  // long as the process's main JavaScript environment; call it before the first `run_ready()`.
  void make_home() noexcept;
  bool is_home() const noexcept;

  // The most handlers one `run_ready()` runs.
  static constexpr std::size_t handlers_per_turn = 256;

  // Runs the handlers ready now, up to `handlers_per_turn`, and returns the count. Exceptions
  // escaping a handler are reported to the fault hooks, never thrown. The turn looks at sockets and
  // timers in their place among the handlers queued; after that it runs the handlers queued (those
  // the readiness completed, those they start) before it looks again, and it ends when a look
  // finds nothing more (or at the share).
  std::size_t run_ready() noexcept;

  // Starting work and running it at once, on the loop's thread outside `run_ready()`: for a call
  // that starts work on the context and wants it as far along as it gets before the call returns.
  // Posted as usual, the work would interrupt the reactor so that the host's loop notices it, and
  // `run_ready()` would then ask the reactor first; neither is needed when the work runs right
  // after, here. While the object lives, what is posted to the context (from any thread) does not
  // interrupt the reactor; `run()` then runs the handlers queued (and those they queue, up to
  // `handlers_per_turn`) as `run_ready()` would, except that it leaves the reactor alone: sockets
  // and timers that are ready keep the descriptor readable for the loop's next turn. When the
  // object ends (run or not), the context wakes as after `run_ready()`: when anything is left
  // queued (a post from another thread meanwhile, say) the descriptor becomes readable at once.
  class StartAndRun {
   public:
    explicit StartAndRun(PolledContext& context) noexcept;
    ~StartAndRun();
    StartAndRun(const StartAndRun&) = delete;
    StartAndRun& operator=(const StartAndRun&) = delete;

    // Runs the handlers queued now, as above, and returns the count. At most once.
    std::size_t run() noexcept;

   private:
    PolledContext& context_;
  };

  // Asks every polled context alive to look at its timers again (the test clock moved).
  static void recheck_all_timers() noexcept;

  // True on a thread inside `run_ready()` of a polled context now (a handler of it is running).
  static bool in_turn() noexcept;

  // Inside `run_ready()`, on its thread: `hook` runs once when the turn ends, that is when the
  // outermost `run_ready()` (or `TurnScope`, below) of this thread has run its handlers, before it
  // returns; registering the same hook again in that turn adds nothing. For work that collects what the turn's handlers made and hands it on in one go,
  // so that a record never waits longer than the turn. What a hook sends is outside the turn
  // (`in_turn()` is false); what it posts to the context runs on the loop's next turn. A hook never
  // throws. Outside a turn the call does nothing.
  using TurnEndHook = void (*)() noexcept;
  static void at_turn_end(TurnEndHook hook);

  // Widens the turn on this thread to the life of the object: what the host's loop runs around
  // `run_ready()` as part of the same callback (the promise reactions its handlers caused, say)
  // counts as inside the turn, and the turn-end hooks run when the outermost scope ends.
  class TurnScope {
   public:
    TurnScope() noexcept;
    ~TurnScope();
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;
  };

  struct Impl;  // private to polled_context.cpp

 private:
  std::size_t run_turn(bool reactor) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine::runtime
