// Result<T>: what an engine operation yields, its value or the `ApiError` that ended it.
#pragma once

#include <expected>

#include "engine/api/core/error.h"

namespace engine::api::http {

template <class T>
using Result = std::expected<T, ApiError>;

}  // namespace engine::api::http

// The asynchronous form, without pulling Asio into every includer: a coroutine of the engine
// runtime (`boost::asio::awaitable`) yielding a Result. Awaiting it needs <boost/asio/awaitable.hpp>.
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace engine::api::http {

template <class T>
using AsyncResult = boost::asio::awaitable<Result<T>, boost::asio::any_io_executor>;

}  // namespace engine::api::http
