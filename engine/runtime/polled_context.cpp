#include "engine/runtime/polled_context.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/version.hpp>
#include <fmt/format.h>

#include "engine/runtime/fault.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timer.h"

// What follows reads three private members of Asio's scheduler and two of its epoll reactor (see
// `Impl` below). They were checked against Boost 1.81 with the epoll reactor and timerfd timers;
// any other Boost or reactor gets no polled context (`available()` is false) until it has been
// checked, and its hosts run every request on the engine runtime as before. Linux only: other
// platforms' reactors have no single descriptor to watch.
#if defined(__linux__) && BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && \
    defined(BOOST_ASIO_HAS_TIMERFD) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define MC_POLLED_CONTEXT 1
#endif

namespace engine::runtime {

namespace asio = boost::asio;

namespace detail {
void recheck_timers_of(asio::io_context& context) noexcept;  // timer.cpp
}  // namespace detail

#if defined(MC_POLLED_CONTEXT)

namespace {

// Reading a private member: naming it is allowed in an explicit instantiation, and the friend
// function the instantiation defines hands out the member pointer.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};

struct ReactorEpollFd {
  using type = int asio::detail::epoll_reactor::*;
  friend type member(ReactorEpollFd);
};
struct ReactorTimerFd {
  using type = int asio::detail::epoll_reactor::*;
  friend type member(ReactorTimerFd);
};
struct SchedulerMutex {
  using type = asio::detail::conditionally_enabled_mutex asio::detail::scheduler::*;
  friend type member(SchedulerMutex);
};
struct SchedulerQueue {
  using type = asio::detail::op_queue<asio::detail::scheduler_operation> asio::detail::scheduler::*;
  friend type member(SchedulerQueue);
};
struct SchedulerTaskInterrupted {
  using type = bool asio::detail::scheduler::*;
  friend type member(SchedulerTaskInterrupted);
};

template struct Expose<ReactorEpollFd, &asio::detail::epoll_reactor::epoll_fd_>;
template struct Expose<ReactorTimerFd, &asio::detail::epoll_reactor::timer_fd_>;
template struct Expose<SchedulerMutex, &asio::detail::scheduler::mutex_>;
template struct Expose<SchedulerQueue, &asio::detail::scheduler::op_queue_>;
template struct Expose<SchedulerTaskInterrupted, &asio::detail::scheduler::task_interrupted_>;

}  // namespace

// Why the scheduler's internals. A post from another thread wakes the context only through the
// scheduler: it signals a thread waiting for handlers, or else, unless the scheduler believes the
// reactor was already interrupted (`task_interrupted_`), interrupts the reactor, which makes the
// epoll descriptor readable. The scheduler clears that belief only when a thread is about to block
// in the reactor inside `run()`; `poll()` never blocks, so after it the belief stays set and a
// later post from another thread would sit in the queue with nothing made readable. The loop's
// thread idles in the host's loop instead of in the reactor, so after each `poll()` it clears the
// belief itself, under the scheduler's lock, exactly when `run()` would before it blocks: when the
// reactor's own entry is all that is queued. When more came meanwhile it interrupts the reactor
// instead, so the loop comes straight back.
struct PolledContext::Impl {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
  bool home = false;
  asio::detail::epoll_reactor* reactor = nullptr;
  asio::detail::scheduler* scheduler = nullptr;
  int epoll_fd = -1;
  // The reactor's own entry in the scheduler's queue (the only entry once the context is built).
  asio::detail::scheduler_operation* reactor_entry = nullptr;

  Impl() {
    // A timer service makes the scheduler take the reactor as its task (queued from now on), so
    // that the first `poll()` already looks at the descriptor.
    { asio::steady_timer warm(ctx); }
    reactor = &asio::use_service<asio::detail::epoll_reactor>(ctx);
    scheduler = &asio::use_service<asio::detail::scheduler>(ctx);
    epoll_fd = reactor->*member(ReactorEpollFd{});
    if (epoll_fd < 0) fault("polled context: the reactor has no epoll descriptor");
    // Without a timerfd the reactor would only see its timers when it waits with a time-out.
    if (reactor->*member(ReactorTimerFd{}) < 0) fault("polled context: the reactor has no timer descriptor");
    {
      asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler->*member(SchedulerMutex{}));
      auto& queue = scheduler->*member(SchedulerQueue{});
      // Anything else queued now would make the front some other entry: none is taken then, and
      // `handlers_ahead()` counts the reactor's entry as a handler (it is asked in its place).
      if (queue.front() != nullptr && asio::detail::op_queue_access::next(queue.front()) == nullptr) reactor_entry = queue.front();
    }
    wake_on_post();
  }

  // Posts from now on leave the reactor alone (the scheduler believes it interrupted already),
  // until `wake_on_post()`.
  void hold_wake() {
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler->*member(SchedulerMutex{}));
    scheduler->*member(SchedulerTaskInterrupted{}) = true;
  }

  // How many handlers are queued ahead of the reactor's entry, counted up to `most`: the next
  // that many `poll_one()` calls run handlers and leave the reactor alone (what the handlers
  // queue goes behind the entry). With `behind`, the entry is first put behind every handler
  // queued. Moving the entry later keeps what the reactor relies on: what its last run completed
  // is still queued before it. One look at the queue for a whole generation of handlers, instead
  // of one for each.
  std::size_t handlers_ahead(bool behind, std::size_t most) {
    asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler->*member(SchedulerMutex{}));
    auto& queue = scheduler->*member(SchedulerQueue{});
    auto* op = queue.front();
    if (behind && op != nullptr && op == reactor_entry && asio::detail::op_queue_access::next(op) != nullptr) {
      queue.pop();
      queue.push(op);
      op = queue.front();
    }
    std::size_t n = 0;
    for (; op != nullptr && op != reactor_entry && n < most; op = asio::detail::op_queue_access::next(op)) ++n;
    return n;
  }

  void wake_on_post() {
    bool busy = false;
    {
      asio::detail::conditionally_enabled_mutex::scoped_lock lock(scheduler->*member(SchedulerMutex{}));
      auto& queue = scheduler->*member(SchedulerQueue{});
      auto* front = queue.front();
      // Only the reactor's entry: idle, so the next post interrupts the reactor.
      if (front != nullptr && asio::detail::op_queue_access::next(front) == nullptr)
        scheduler->*member(SchedulerTaskInterrupted{}) = false;
      else
        busy = true;
    }
    if (busy) reactor->interrupt();
  }
};

#else

struct PolledContext::Impl {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
  bool home = false;
  int epoll_fd = -1;
  Impl() { fault("polled context: not available on this platform"); }
  void wake_on_post() {}
  void hold_wake() {}
  std::size_t handlers_ahead(bool, std::size_t) { return 0; }
};

#endif

namespace {

std::mutex& registry_mutex() {
  static auto* m = new std::mutex();  // never destroyed: contexts may go during exit
  return *m;
}
std::vector<PolledContext::Impl*>& registry() {
  static auto* r = new std::vector<PolledContext::Impl*>();
  return *r;
}

// The `run_ready()` calls under way on this thread, and the hooks of their turn.
thread_local int turn_depth = 0;
thread_local std::vector<PolledContext::TurnEndHook> turn_end_hooks;

void run_turn_end_hooks() noexcept {
  std::vector<PolledContext::TurnEndHook> hooks;
  hooks.swap(turn_end_hooks);
  for (auto hook : hooks) hook();
  hooks.clear();
  if (turn_end_hooks.empty()) turn_end_hooks.swap(hooks);  // keeps the capacity for the next turn
}

}  // namespace

bool PolledContext::available() noexcept {
#if defined(MC_POLLED_CONTEXT)
  return true;
#else
  return false;
#endif
}

PolledContext::PolledContext() : impl_(std::make_unique<Impl>()) {
  std::lock_guard lock(registry_mutex());
  registry().push_back(impl_.get());
}

PolledContext::~PolledContext() {
  {
    std::lock_guard lock(registry_mutex());
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), impl_.get()), r.end());
  }
  impl_->guard.reset();
  // The handlers still queued or waiting are destroyed here, on the loop's thread.
  impl_.reset();
}

asio::io_context& PolledContext::io_context() noexcept { return impl_->ctx; }

int PolledContext::wait_fd() const noexcept { return impl_->epoll_fd; }

void PolledContext::make_home() noexcept { impl_->home = true; }

bool PolledContext::is_home() const noexcept { return impl_->home; }

std::size_t PolledContext::run_ready() noexcept { return run_turn(true); }

std::size_t PolledContext::run_turn(bool reactor) noexcept {
  std::size_t ran = 0;
  {
    // Ends before the idle check below: what a turn-end hook posts then wakes the loop again.
    TurnScope turn;
    std::optional<HomeScope> home;
    if (impl_->home) home.emplace(impl_->ctx.get_executor());
    // Asking the reactor costs a system call even when nothing is ready. Left to the queue's order
    // it would be asked between every two generations of handlers: three times for one answer (the
    // turn's look, between the read's completion and the task that takes the answer, after the
    // settle). So the turn takes the queue in order only until the reactor's entry has come up
    // once (every turn looks at sockets and timers, however busy its handlers); from then on it
    // runs the handlers queued first and asks the reactor again only when none is left, until it
    // finds nothing more ready. A run without the reactor never asks it.
    bool looked = !reactor;
    std::size_t ahead = 0;  // handlers known to be queued ahead of the reactor's entry
    for (;;) {
      try {
        while (ran < handlers_per_turn) {
          if (ahead == 0) ahead = impl_->handlers_ahead(looked, handlers_per_turn - ran);
          if (ahead > 0) {
            --ahead;
          } else {
            // Only the reactor's entry is left to take: the next one is a look (none in a run
            // without it).
            if (!reactor) break;
            looked = true;
          }
          if (impl_->ctx.poll_one() == 0) break;
          ++ran;
        }
        break;
      } catch (const Fault& f) {
        if (!f.reported()) run_fault_hooks(FaultInfo{f.what(), f.where()});
      } catch (const std::exception& e) {
        run_fault_hooks(FaultInfo{fmt::format("exception escaped a handler: {}", e.what()), std::source_location::current()});
      } catch (...) {
        run_fault_hooks(FaultInfo{"unknown exception escaped a handler", std::source_location::current()});
      }
    }
  }
  // After a run without the reactor, `StartAndRun` makes this check as it ends.
  if (reactor) {
    try {
      impl_->wake_on_post();
    } catch (...) {
      // Only the lock can throw (it never does on this platform).
    }
  }
  return ran;
}

PolledContext::StartAndRun::StartAndRun(PolledContext& context) noexcept : context_(context) {
  try {
    context_.impl_->hold_wake();
  } catch (...) {
    // Only the lock can throw (it never does on this platform); posts then wake as usual.
  }
}

PolledContext::StartAndRun::~StartAndRun() {
  try {
    context_.impl_->wake_on_post();
  } catch (...) {
    // Only the lock can throw (it never does on this platform).
  }
}

std::size_t PolledContext::StartAndRun::run() noexcept { return context_.run_turn(false); }

bool PolledContext::in_turn() noexcept { return turn_depth > 0; }

PolledContext::TurnScope::TurnScope() noexcept { ++turn_depth; }

PolledContext::TurnScope::~TurnScope() {
  if (--turn_depth == 0 && !turn_end_hooks.empty()) run_turn_end_hooks();
}

void PolledContext::at_turn_end(TurnEndHook hook) {
  if (turn_depth == 0) return;
  if (std::find(turn_end_hooks.begin(), turn_end_hooks.end(), hook) == turn_end_hooks.end()) turn_end_hooks.push_back(hook);
}

void PolledContext::recheck_all_timers() noexcept {
  try {
    std::lock_guard lock(registry_mutex());
    for (Impl* impl : registry()) detail::recheck_timers_of(impl->ctx);
  } catch (...) {
    // Only the lock can throw; without the nudge a test's timers still fire, later.
  }
}

}  // namespace engine::runtime
