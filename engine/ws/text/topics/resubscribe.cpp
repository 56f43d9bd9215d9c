/*
 * Restores subscriptions on both sockets. The binary side copies the needed bits out of the shared
 * state, reopens the connection, subscribes them and only then marks them as subscribed, while the
 * text side relies on `text_resubscribe`. The mutexes taken here are released before each
 * co_await.
 */
#include "engine/ws/text/topics/resubscribe.h"

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/api/http/error.h"
#include "engine/log/log.h"
#include "engine/ws/binary/client/subscribe.h"
#include "engine/ws/connection/connection.h"
#include "engine/ws/text/topics/join_impl.h"

namespace engine::ws::text::topics {

using components::stock::SubscriptionEntry;

std::vector<SubscriptionEntry> subscription_snapshot(state::SubscriptionState& state) {
  std::vector<SubscriptionEntry> out;
  auto locked = state.lock();
  for (const auto& [counter, masks] : locked.subscriptions()) {
    // With DETAIL subscribed and DEPTH wanted, the entry asks for both; a counter whose only bits
    // are on their way out gives an empty union and is skipped.
    const auto wanted = masks.subscribed | masks.wanted;
    if (!wanted.empty()) out.push_back({counter, wanted});
  }
  return out;
}

void add_confirmed_subscriptions(state::SubscriptionState& state, const std::vector<SubscriptionEntry>& entries) {
  auto locked = state.lock();
  for (const auto& e : entries) {
    // A counter that is not in the map yet gets a default entry here, so confirmed bits are
    // recorded for it too.
    auto& masks = locked.entry_or_default(e.counter);
    masks.subscribed = masks.subscribed | e.sub_types;
    masks.wanted = masks.wanted.without(e.sub_types);
  }
}

runtime::Task<bool> binary_resubscribe(state::SubscriptionState& state, binary::BinaryClient client) {
  // Taken once and used for both the request and the confirmation: bits that become wanted during
  // the awaits stay wanted instead of being marked as confirmed.
  auto snapshot = subscription_snapshot(state);
  LOG_DEBUG(binary_state_log_target, "resubscribe ws state: {}", snapshot);
  auto connection = client.wire->connection;
  std::shared_ptr<const connection::UrlSource> source;
  {
    // The copied pointer keeps this URL source alive through the open, even if `auth_url` is
    // replaced meanwhile.
    std::lock_guard lock(connection->auth_url_mutex);
    source = connection->auth_url;
  }
  auto result = co_await connection::open_websocket(connection, *source);
  if (result) {
    auto subscribed = co_await binary::client::binary_ws_subscribe(client, snapshot);
    if (subscribed)
      add_confirmed_subscriptions(state, snapshot);
    else
      result = std::unexpected(std::move(subscribed.error()));
  }
  if (!result) {
    LOG_ERROR(binary_state_log_target, "fail to resubscribe ws state: {}", api::http::api_error_display(result.error()));
    co_return false;
  }
  co_return true;
}

runtime::Task<void> text_resubscribe_task(TextTopicState& topics, TextFrameSend send) {
  (void)co_await text_resubscribe(topics, std::move(send));
}

runtime::Task<void> ws_resubscribe_task(state::SubscriptionState& state, binary::BinaryClient client,
                                        TextTopicState& topics, TextFrameSend send) {
  // Drops the bool, since `join_both` takes Task<void>. State and client are parameters rather
  // than captures, so they live in the coroutine frame and not in the lambda object.
  auto binary_half = [](state::SubscriptionState& s, binary::BinaryClient c) -> runtime::Task<void> {
    (void)co_await binary_resubscribe(s, std::move(c));
  };
  auto binary = binary_half(state, std::move(client));
  auto text = text_resubscribe_task(topics, std::move(send));
  co_await detail::join_both(std::move(binary), std::move(text));
}

}  // namespace engine::ws::text::topics
