// Private helpers of the token-renewing layers: a request context that owns what it names, and a
// renewal that runs as a task of its own, so that a caller giving up on it (a time-out of the
// renewal group or of the de-duplication above) never stops it half way: it completes and stores
// its tokens.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/api/http/client.h"
#include "engine/api/service/service.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/watch.h"

namespace engine::api::service::detail {

struct OwnedContext {
  http::HttpClient client;
  http::Url base_url;
  std::string account_channel;
  std::unordered_map<std::string, std::string> meta;
  std::optional<http::RequestOptions> options;

  explicit OwnedContext(const RequestContext& c)
      : client(c.client), base_url(c.base_url), account_channel(c.account_channel), meta(c.meta) {
    if (c.options != nullptr) options = *c.options;
  }
  RequestContext view() const {
    return RequestContext{base_url, account_channel, nullptr, client, meta, options ? &*options : nullptr};
  }
};

// Starts `work` as its own task on the caller's executor and waits for its result; `if_gone` when
// the task ended without one. Cancelling the wait leaves the task running.
template <class T>
boost::asio::awaitable<T> run_detached(boost::asio::awaitable<T> work, T if_gone) {
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::Watch<std::optional<T>> watch(std::nullopt);
  runtime::WatchReceiver<std::optional<T>> rx = watch.receiver;
  runtime::spawn(executor,
                 [](boost::asio::awaitable<T> w, runtime::WatchSender<std::optional<T>> tx) -> boost::asio::awaitable<void> {
                   T result = co_await std::move(w);
                   tx.send_replace(std::optional<T>(std::move(result)));
                 }(std::move(work), std::move(watch.sender)))
      .detach();
  while (true) {
    std::optional<T> value = rx.borrow_and_mark();
    if (value) co_return std::move(*value);
    if (!co_await rx.changed()) co_return if_gone;
  }
}

}  // namespace engine::api::service::detail
