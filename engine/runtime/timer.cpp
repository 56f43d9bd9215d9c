#include "engine/runtime/timer.h"

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/runtime/polled_context.h"
#include "engine/runtime/runtime.h"

namespace engine::runtime {

boost::asio::awaitable<void> sleep_until(Instant t) {
  Timer timer(co_await boost::asio::this_coro::executor, t);
  detail::ArmedTimerWait armed;
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Duration d) { co_await sleep_until(EngineClock::now() + d); }

namespace detail {

// The reactor sets its wake-up for the earliest timer only when that timer is armed, and keeps it
// until then. A timer armed before the test clock took over (one left running from an earlier
// test, say) can therefore hold the reactor asleep for its whole real-time wait, past a later
// timer that `advance` has made due. A wait armed for the earliest possible instant makes the
// reactor set its wake-up again under the test clock's rules, and look at every due timer now.
void recheck_timers_of(boost::asio::io_context& context) noexcept {
  try {
    auto timer = std::make_shared<Timer>(context.get_executor(), Instant::min());
    timer->async_wait([timer](boost::system::error_code) {});
  } catch (...) {
    // Only a test's clock moves through here; without the nudge its timers still fire, later.
  }
}

void recheck_engine_timers() noexcept {
  PolledContext::recheck_all_timers();
  if (engine_runtime_built()) recheck_timers_of(engine_runtime().io_context());
}

}  // namespace detail

}  // namespace engine::runtime
