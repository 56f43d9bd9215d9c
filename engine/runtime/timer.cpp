#include "engine/runtime/timer.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace engine::runtime {

boost::asio::awaitable<void> sleep_until(Instant t) {
  Timer timer(co_await boost::asio::this_coro::executor, t);
  detail::ArmedTimerWait armed;
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Duration d) { co_await sleep_until(EngineClock::now() + d); }

}  // namespace engine::runtime
