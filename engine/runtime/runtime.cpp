#include "engine/runtime/runtime.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "engine/runtime/fault.h"
#include "engine/runtime/once.h"

namespace engine::runtime {
namespace {

namespace asio = boost::asio;

// Reports anything that escaped a handler and keeps the worker serving: a handler exception must
// never take a worker thread (or the process) down.
void run_worker(asio::io_context& ctx) {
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

  asio::io_context& io_context() noexcept override { return ctx_; }
  asio::thread_pool& blocking_pool() noexcept override { return blocking_; }
  std::size_t worker_count() const noexcept override { return workers_; }

 private:
  std::size_t workers_;
  asio::io_context ctx_{static_cast<int>(workers_)};
  asio::thread_pool blocking_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

OnceCell<Runtime>& cell() {
  static auto* c = new OnceCell<Runtime>("engine runtime");
  return *c;
}

}  // namespace

Runtime& engine_runtime() {
  return cell().get([] { return std::unique_ptr<Runtime>(new EngineRuntime()); });
}

bool engine_runtime_built() noexcept { return cell().peek() != nullptr; }

}  // namespace engine::runtime
