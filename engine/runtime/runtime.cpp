#include "engine/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "engine/runtime/fault.h"
#include "engine/runtime/once.h"

namespace engine::runtime {
namespace {

namespace asio = boost::asio;

// How long process exit waits for the workers to finish the handlers they are running.
constexpr auto exit_wait_limit = std::chrono::seconds(2);

thread_local bool on_worker = false;

// Reports anything that escaped a handler and keeps the worker serving: a handler exception must
// never take a worker thread (or the process) down.
void run_worker(asio::io_context& ctx) {
  on_worker = true;
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const Fault& f) {
      if (!f.reported()) run_fault_hooks(FaultInfo{f.what(), f.where()});
    } catch (const std::exception& e) {
      run_fault_hooks(FaultInfo{fmt::format("exception escaped a handler: {}", e.what()),
                                std::source_location::current()});
    } catch (...) {
      run_fault_hooks(FaultInfo{"unknown exception escaped a handler", std::source_location::current()});
    }
  }
}

class EngineRuntime final : public Runtime {
 public:
  EngineRuntime()
      : workers_(std::max(2u, std::thread::hardware_concurrency())),
        // Blocking work (system name lookups that lost their race keep their thread) must not
        // starve, so the pool is wider than the workers.
        blocking_(std::max<std::size_t>(8, 2 * workers_)),
        guard_(asio::make_work_guard(ctx_)) {
    threads_.reserve(workers_);
    try {
      for (std::size_t i = 0; i < workers_; ++i) threads_.emplace_back([this] { run_worker(ctx_); });
    } catch (...) {
      // A half-started runtime is torn down again: the cell then stays failed.
      guard_.reset();
      ctx_.stop();
      for (auto& t : threads_) t.join();
      blocking_.stop();
      blocking_.join();
      throw;
    }
  }

  // Process exit: every worker finishes the handler it is running and then parks for good, and the
  // exit waits (boundedly) until they have. Without this, a worker could still be inside a library
  // (the TLS library, shared with the host) while the exit handlers registered before the runtime
  // tear that library's state down. Parked rather than ended: live threads keep their state
  // reachable, as they did before the exit began. The blocking pool is left alone: what runs there
  // blocks in system calls.
  void stop_for_exit() noexcept {
    // Several exit paths may ask (the exiting thread's own clean-up, then the exit handler); the
    // first one parks the workers, later ones find them parked.
    if (exit_started_.exchange(true)) return;
    const std::size_t wanted = workers_ - (on_worker ? 1 : 0);
    try {
      auto post_parks = [this] {
        for (std::size_t i = 0; i < workers_; ++i) asio::post(ctx_, [this] { park(); });
      };
      // A post from a worker stays in that worker's own queue and wakes nobody (see runtime.h),
      // and this worker is about to block here: the parks are posted from a thread of their own.
      if (on_worker)
        std::thread(post_parks).join();
      else
        post_parks();
    } catch (...) {
      return;  // no memory or thread left to stop them: exit as before
    }
    std::unique_lock lock(exit_mutex_);
    exit_parked_.wait_for(lock, exit_wait_limit, [&] { return parked_ >= wanted; });
  }

  asio::io_context& io_context() noexcept override { return ctx_; }
  asio::thread_pool& blocking_pool() noexcept override { return blocking_; }
  std::size_t worker_count() const noexcept override { return workers_; }

 private:
  std::size_t workers_;
  // Concurrency hint 1 although several threads run the context: Asio then keeps what a worker
  // posts in that worker's own queue and wakes no idle worker for it, and a worker that takes a
  // handler while more wait does not wake another either. The context stays fully thread-safe (it
  // keeps its locks); only the hand-offs change. See the rules in runtime.h.
  asio::io_context ctx_{1};
  asio::thread_pool blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex exit_mutex_;
  std::condition_variable exit_parked_;
  std::condition_variable never_;
  std::size_t parked_ = 0;
  std::atomic<bool> exit_started_{false};

  void park() {
    std::unique_lock lock(exit_mutex_);
    ++parked_;
    exit_parked_.notify_all();
    never_.wait(lock, [] { return false; });  // the process is exiting
  }
};

OnceCell<Runtime>& cell() {
  static auto* c = new OnceCell<Runtime>("engine runtime");
  return *c;
}

}  // namespace

namespace {

void stop_runtime_at_exit() noexcept {
  if (Runtime* runtime = cell().peek()) static_cast<EngineRuntime*>(runtime)->stop_for_exit();
}

// Lives in the main thread's thread-local storage. The C library destroys the exiting thread's
// thread-local objects before it runs any exit handler, so this parks the workers before the
// destructors of function-local statics run, those first made on a worker after the runtime (whose
// own exit handler would only run after theirs) included.
struct ExitSentinel {
  ~ExitSentinel() { stop_runtime_at_exit(); }
};

}  // namespace

void park_workers_before_exit_handlers() noexcept {
  // Only the process's main thread: another thread ending (a host's worker that loaded the
  // module) is no process exit.
  if (::syscall(SYS_gettid) != ::getpid()) return;
  static thread_local ExitSentinel sentinel;
  (void)&sentinel;
}

Runtime& engine_runtime() {
  return cell().get([] {
    auto runtime = std::unique_ptr<Runtime>(new EngineRuntime());
    // Exit handlers run in reverse order of registration, so this one runs before those of
    // everything set up before the runtime existed.
    std::atexit(stop_runtime_at_exit);
    return runtime;
  });
}

bool engine_runtime_built() noexcept { return cell().peek() != nullptr; }

bool on_engine_worker() noexcept { return on_worker; }

}  // namespace engine::runtime
