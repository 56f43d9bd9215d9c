// Timers of the engine clock (see clock.h): every engine timer is an `engine::runtime::Timer`, so
// that tests move them with the test clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include "engine/runtime/clock.h"

namespace engine::runtime {

using Timer = boost::asio::basic_waitable_timer<EngineClock, EngineWaitTraits, boost::asio::any_io_executor>;

// Waits on the awaiting coroutine's executor; honours Asio cancellation.
boost::asio::awaitable<void> sleep_for(Duration d);
boost::asio::awaitable<void> sleep_until(Instant t);

}  // namespace engine::runtime
