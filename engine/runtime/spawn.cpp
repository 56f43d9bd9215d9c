#include "engine/runtime/spawn.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "engine/runtime/fault.h"
#include "engine/runtime/runtime.h"

namespace engine::runtime {

namespace detail {

struct TaskState {
  explicit TaskState(asio::any_io_executor s) : strand(std::move(s)) {}
  // The task's strand. Over an io_context it is a strand of the context's own executor type, which
  // fits the generic executor's inline buffer: copying it (every post, defer and work-tracking copy
  // the task's operations make) then allocates nothing, where a strand over the generic executor
  // is too big for that buffer and allocates on each copy.
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // only touched on the strand
  std::atomic<bool> finished{false};
};

void post_blocking(std::move_only_function<void()> job) { asio::post(engine_runtime().blocking_pool(), std::move(job)); }

}  // namespace detail

namespace {

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void report_task_exception(std::exception_ptr e, std::source_location where) noexcept {
  if (!e || is_cancellation(e)) return;
  try {
    std::rethrow_exception(e);
  } catch (const Fault& f) {
    if (!f.reported()) run_fault_hooks(FaultInfo{f.what(), f.where()});
  } catch (const std::exception& ex) {
    run_fault_hooks(FaultInfo{fmt::format("task failed: {}", ex.what()), where});
  } catch (...) {
    run_fault_hooks(FaultInfo{"task failed: unknown exception", where});
  }
}

asio::any_io_executor engine_executor() { return engine_runtime().io_context().get_executor(); }

asio::any_io_executor blocking_executor() { return engine_runtime().blocking_pool().get_executor(); }

namespace {

// The executor of the innermost `HomeScope` open on this thread; null outside any.
thread_local const asio::any_io_executor* home_executor = nullptr;

}  // namespace

HomeScope::HomeScope(const asio::any_io_executor& home) noexcept : home_(home), outer_(std::exchange(home_executor, &home_)) {}

HomeScope::~HomeScope() { home_executor = outer_; }

NoHomeScope::NoHomeScope() noexcept : outer_(std::exchange(home_executor, nullptr)) {}

NoHomeScope::~NoHomeScope() { home_executor = outer_; }

asio::any_io_executor spawn_executor() { return home_executor ? *home_executor : engine_executor(); }

bool in_home_scope() noexcept { return home_executor != nullptr; }

AbortHandle spawn(Task<void> task, std::source_location where) {
  if (home_executor) return spawn(*home_executor, std::move(task), where);
  return spawn(engine_executor(), std::move(task), where);
}

namespace {

asio::any_io_executor make_task_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

}  // namespace

AbortHandle spawn(const asio::any_io_executor& executor, Task<void> task, std::source_location where) {
  auto state = std::make_shared<detail::TaskState>(make_task_strand(executor));
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state, where](std::exception_ptr e) {
                   state->finished.store(true, std::memory_order_release);
                   report_task_exception(e, where);
                 }));
  return AbortHandle(std::move(state));
}

void spawn_detached_on_one_thread(const asio::any_io_executor& executor, Task<void> task, std::source_location where) {
  asio::co_spawn(executor, std::move(task), [where](std::exception_ptr e) { report_task_exception(e, where); });
}

namespace {

// Detached tasks queued from outside the workers, waiting for the one hand-off that starts them.
struct Burst {
  using Queue = std::vector<std::pair<Task<void>, std::source_location>>;
  std::mutex mutex;
  Queue tasks;
  Queue spare;  // the storage of the last burst started, emptied: the next burst queues into it
  bool posted = false;
};

Burst& burst() {
  static auto* b = new Burst();  // never destroyed: a hand-off may run while the process exits
  return *b;
}

void start_burst() {
  Burst& b = burst();
  Burst::Queue tasks;
  {
    std::lock_guard lock(b.mutex);
    tasks.swap(b.tasks);
    b.tasks.swap(b.spare);
    b.posted = false;
  }
  // From a worker: every spawn stays in this worker's queue and wakes no other.
  const asio::any_io_executor ex = engine_executor();
  for (auto& [task, where] : tasks) spawn(ex, std::move(task), where).detach();
  tasks.clear();
  std::lock_guard lock(b.mutex);
  if (tasks.capacity() > b.spare.capacity()) b.spare.swap(tasks);
}

}  // namespace

void spawn_detached(Task<void> task, std::source_location where) {
  if (home_executor) {
    spawn(*home_executor, std::move(task), where).detach();
    return;
  }
  Runtime& runtime = engine_runtime();
  if (on_engine_worker()) {
    spawn(std::move(task), where).detach();
    return;
  }
  Burst& b = burst();
  {
    std::lock_guard lock(b.mutex);
    b.tasks.emplace_back(std::move(task), where);
    if (b.posted) return;
    b.posted = true;
  }
  try {
    asio::post(runtime.io_context(), start_burst);
  } catch (...) {
    // Not posted (no memory): the next call posts the queue again.
    std::lock_guard lock(b.mutex);
    b.posted = false;
    throw;
  }
}

AbortHandle& AbortHandle::operator=(AbortHandle&& other) noexcept {
  if (this != &other) {
    try {
      abort();
    } catch (...) {
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

AbortHandle::~AbortHandle() {
  try {
    abort();
  } catch (...) {
    // Posting only fails when memory runs out; a destructor must not throw.
  }
}

void AbortHandle::abort() {
  auto state = state_;
  if (!state || state->finished.load(std::memory_order_acquire)) return;
  // The signal belongs to the task's strand; emitting there keeps it serialised with the
  // coroutine and with the operations that hold its slot.
  asio::post(state->strand, [state] {
    if (!state->finished.load(std::memory_order_acquire)) state->signal.emit(asio::cancellation_type::terminal);
  });
}

void AbortHandle::detach() noexcept { state_.reset(); }

bool AbortHandle::is_finished() const noexcept {
  return !state_ || state_->finished.load(std::memory_order_acquire);
}

}  // namespace engine::runtime
