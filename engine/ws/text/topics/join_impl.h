// Private: runs two tasks concurrently on the caller's executor (its strand: one task,
// interleaved) and completes when both have; a fault of either is rethrown once both are done.
#pragma once

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/runtime/poll.h"

namespace engine::ws::text::topics::detail {

inline runtime::Task<void> join_both(runtime::Task<void> first, runtime::Task<void> second) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(first), asio::deferred),
                                                       asio::co_spawn(ex, std::move(second), asio::deferred));
  auto [order, first_error, second_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (first_error) std::rethrow_exception(first_error);
  if (second_error) std::rethrow_exception(second_error);
}

}  // namespace engine::ws::text::topics::detail
