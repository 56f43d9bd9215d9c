// timeout(d, op): runs `op` against a deadline of the engine clock.
//
//   std::optional<Reply> r = co_await timeout(5s, read_reply());   // empty when 5 s passed first
//
// When the deadline passes first, `op` is cancelled (its wait completes with `operation_aborted`)
// and the result is empty, unless `op` produced its value in the same instant: a produced value is
// always returned. An exception of `op` that comes first is rethrown. Cancelling the outer
// wait cancels both. `op` runs on the awaiting coroutine's executor. T must be default
// constructible (an Asio requirement on spawned results).
#pragma once

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/runtime/poll.h"
#include "engine/runtime/timer.h"

namespace engine::runtime {

template <class T>
Task<std::optional<T>> timeout(Duration d, Task<T> op) {
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex, d);
  detail::ArmedTimerWait armed;
  auto [order, e0, r0, ec1] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // A value that made it out of `op` is never dropped, even when the deadline won the race.
  if (!e0) co_return std::optional<T>(std::move(r0));
  if (order[0] == 0) std::rethrow_exception(e0);
  if (ec1) throw boost::system::system_error(ec1);
  co_return std::nullopt;
}

// The void form: true when `op` finished in time.
inline Task<bool> timeout(Duration d, Task<void> op) {
  auto ex = co_await asio::this_coro::executor;
  Timer timer(ex, d);
  detail::ArmedTimerWait armed;
  auto [order, e0, ec1] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!e0) co_return true;
  if (order[0] == 0) std::rethrow_exception(e0);
  if (ec1) throw boost::system::system_error(ec1);
  co_return false;
}

}  // namespace engine::runtime
