// The engine runtime: one multi-threaded io_context with its worker threads, plus a blocking pool
// for work that blocks a thread (system name lookups, file reads and writes). It is built by the
// first caller of `engine_runtime()` (any thread; concurrent first callers wait for the one build)
// and never destroyed: it is leaked on purpose so that nothing of it runs in static destructors at
// process exit. At exit its workers finish the handlers they are running and park for good (the
// exit waits up to 2 s for that) before the exit handlers of what was set up earlier run. A build
// that failed stays failed: every later call faults too.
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

}  // namespace engine::runtime
