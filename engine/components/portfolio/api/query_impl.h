// Private helpers of the portfolio queries: their request options, how an answer's data becomes a
// record or error 40003, and running several queries concurrently on the caller's task.
#pragma once

#include <array>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/http/client.h"
#include "engine/api/http/result.h"

namespace engine::components::portfolio::api::detail {

namespace http = ::engine::api::http;

namespace asio = boost::asio;
using http::ApiError;
using http::ErrorCode;
using http::RequestOptions;
using http::Result;

// Kind "other", 40003, "fail to unmarshal json response: {reading error}".
inline ApiError unmarshal_error(std::string_view reading_error) {
  return ApiError::other(ErrorCode::Unmarshal, fmt::format("fail to unmarshal json response: {}", reading_error));
}

// Kind "other", 40000, with the text as given.
inline ApiError general_error_from_display(std::string display) {
  return ApiError::other(ErrorCode::General, std::move(display));
}

// A copy of the defaults, the account channel set (option and header), and "x-target-aaid" when
// an aaid is given (an empty one included).
inline RequestOptions portfolio_request_options(std::string_view account_channel, const std::optional<std::string>& aaid) {
  RequestOptions options = http::with_account_channel(http::clone_request_options(), account_channel);
  if (aaid) options = http::with_headers(std::move(options), {{"x-target-aaid", *aaid}});
  return options;
}

// The answer's data read by `reader` (a function giving std::expected<T, std::string>).
template <class T, class Reader>
Result<T> read_answer(const Result<::engine::api::service::ApiResponse>& answer, Reader reader) {
  if (!answer) return std::unexpected(answer.error());
  auto record = reader(answer->data);
  if (!record) return std::unexpected(unmarshal_error(record.error()));
  return std::move(*record);
}

template <class Tuple, std::size_t... I>
auto take_joined(Tuple& all, std::index_sequence<I...>) {
  // A fault inside one member is rethrown only after every member has completed.
  (void)((std::get<1 + 2 * I>(all) ? (std::rethrow_exception(std::get<1 + 2 * I>(all)), true) : false) || ...);
  return std::make_tuple(std::move(std::get<2 + 2 * I>(all))...);
}

// Runs every task concurrently on the caller's executor (its strand: one task, interleaved) and
// completes when all have completed, with their results in argument order.
template <class... T>
asio::awaitable<std::tuple<T...>> join_all(asio::awaitable<T>... tasks) {
  auto ex = co_await asio::this_coro::executor;
  auto all = co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(tasks), asio::deferred)...)
                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return take_joined(all, std::index_sequence_for<T...>{});
}

}  // namespace engine::components::portfolio::api::detail
