// Runs two tasks side by side inside the calling task (both on its executor, so they interleave and
// never run at once) and waits for both. A fault of either is rethrown once both have ended.
// Private: includes Asio's parallel group.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/runtime/poll.h"

namespace engine::ws::dual::detail {

template <class A, class B>
runtime::Task<std::pair<A, B>> run_both(runtime::Task<A> first, runtime::Task<B> second) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, r1, e2, r2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(first), asio::deferred),
                                                       asio::co_spawn(ex, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
  co_return std::pair<A, B>(std::move(r1), std::move(r2));
}

inline runtime::Task<void> run_both(runtime::Task<void> first, runtime::Task<void> second) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, e1, e2] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(first), asio::deferred),
                                                       asio::co_spawn(ex, std::move(second), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (e1) std::rethrow_exception(e1);
  if (e2) std::rethrow_exception(e2);
}

}  // namespace engine::ws::dual::detail
