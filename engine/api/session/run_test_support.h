// Runs an engine coroutine on the engine runtime and waits for it on the calling test thread.
#pragma once

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/runtime/spawn.h"

namespace engine::api::session::testing {

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::engine_executor(), std::move(task), boost::asio::use_future).get();
}

template <class T>
std::future<T> start(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(runtime::engine_executor(), std::move(task), boost::asio::use_future);
}

}  // namespace engine::api::session::testing
