// Test support for code on the runtime kit: drive a private single-threaded io_context so a test
// controls exactly when handlers run, or run a task on the engine runtime and wait for it. For
// tests only.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/runtime/poll.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timer.h"

namespace engine::runtime {

// Runs `task` on `ctx` until it completes and returns its result (rethrows its exception).
template <class T>
T block_on(asio::io_context& ctx, Task<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool done = false;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
  } else {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) result.emplace(std::move(v));
      done = true;
    });
  }
  ctx.restart();
  while (!done && ctx.run_one() > 0) {
  }
  ctx.restart();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::logic_error("block_on: the task can never complete");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs every handler that is ready now (and those they make ready), without blocking.
inline void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
  ctx.restart();
}

// Runs `ctx` until `done()` holds (timers included: under a `ClockControl` a timer made due by
// `advance` fires within a few milliseconds). The real-time bound only keeps a broken test from
// hanging; false when it was reached.
template <class Pred>
bool run_until(asio::io_context& ctx, Pred done, std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
  auto give_up = std::chrono::steady_clock::now() + bound;
  ctx.restart();
  while (!done() && std::chrono::steady_clock::now() < give_up) ctx.run_one_for(std::chrono::milliseconds(1));
  ctx.restart();
  return done();
}

// Waits until `done()` holds, looking again after each short pause. For conditions that other
// threads make true (a timer armed, a wait parked); the real-time bound only keeps a broken test
// from hanging. False when it was reached.
template <class Pred>
bool eventually(Pred done, std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
  auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Until at least `n` waits on engine timers are pending (take `armed_timers()` before starting the
// work, and add the timers it arms): then moving the clock reaches them.
inline bool wait_for_armed_timers(std::size_t n) {
  return eventually([n] { return armed_timers() >= n; });
}

// Until at least `n` waits are parked on the runtime kit's sources (see `parked_waits`).
inline bool wait_for_parked_waits(std::size_t n) {
  return eventually([n] { return parked_waits() >= n; });
}

// Starts `task` on the engine runtime; the future gets its result (or its exception).
template <class T>
std::future<T> start(Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  spawn([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
    try {
      p->set_value(co_await std::move(t));
    } catch (...) {
      p->set_exception(std::current_exception());
    }
  }(std::move(task), promise))
      .detach();
  return future;
}

// Runs `task` on the engine runtime and waits for its result (a hang fails the test instead of
// blocking it).
template <class T>
T run(Task<T> task) {
  auto future = start(std::move(task));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("task did not finish");
  return future.get();
}

}  // namespace engine::runtime
