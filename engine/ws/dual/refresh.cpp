/*
 * Fetches quotes again for what the pair is subscribed to and, if asked, sends the subscriptions
 * again. `dual_refresh` copies the subscription state, narrows the counters by a selection, runs
 * the stock and option fetches side by side, and then takes the send turn to subscribe what is
 * still held. `refresh_after_reconnect` wraps it for a reopened socket and drops live K-line
 * series on success. The state can change while the fetches wait, so the first copy must not be
 * subscribed without being compared with it again.
 */
#include "engine/ws/dual/refresh.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/components/stock/store/stock_store.h"
#include "engine/log/log.h"
#include "engine/proto/messages_impl.h"
#include "engine/ws/binary/client/quote_requests.h"
#include "engine/ws/binary/client/subscribe.h"
#include "engine/ws/dual/both_impl.h"
#include "engine/ws/state/ws_state.h"

namespace engine::ws::dual {
namespace {

using api::http::Result;
using components::stock::StockStore;
constexpr std::string_view log_target = "engine::ws::dual";

// The fetch merges its rows into the stock store, so the returned rows are dropped and just
// success or the error is passed on. The client is taken by value and so stays valid while the
// coroutine waits.
runtime::Task<Result<void>> stock_fetch(binary::BinaryClient client, std::vector<Counter> counters) {
  auto rows = co_await binary::client::fetch_stock_list(std::move(client), std::move(counters), SubTypes(),
                                                        components::stock::ensure_stock_store());
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return Result<void>();
}

runtime::Task<Result<void>> option_fetch(binary::BinaryClient client, std::vector<Counter> counters) {
  auto rows = co_await binary::client::fetch_option_list(std::move(client), std::move(counters), SubTypes(),
                                                         components::stock::ensure_stock_store());
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return Result<void>();
}

// The entries of `taken` cut down to the bits the state still holds (subscribed or wanted): the
// fetches wait on the gateway, and a release made meanwhile must not be subscribed again. Entries
// left with no bit are dropped; bits added meanwhile are their own subscribe's business.
std::vector<SubscriptionEntry> still_held(state::SubscriptionState& subscriptions, std::vector<SubscriptionEntry> taken) {
  // Example: taken LIST and DETAIL, with DETAIL released meanwhile, leaves LIST. With both
  // released the entry is missing or its overlap is empty, and it is skipped.
  std::vector<SubscriptionEntry> out;
  out.reserve(taken.size());
  // Held for the whole loop: `entry` returns a pointer into the table, and all entries are judged
  // against the same moment.
  auto locked = subscriptions.lock();
  for (auto& e : taken) {
    const state::SubscriptionMasks* masks = locked.entry(e.counter);
    if (!masks) continue;
    const SubTypes held = e.sub_types & (masks->subscribed | masks->wanted);
    if (held.empty()) continue;
    out.push_back(SubscriptionEntry{std::move(e.counter), held});
  }
  return out;
}

}  // namespace

RefreshSelection select_everything() {
  return [](std::vector<Counter> counters) { return counters; };
}

api::http::AsyncResult<void> dual_refresh(DualWs& dual, RefreshSelection selection, bool resubscribe) {
  std::vector<SubscriptionEntry> snapshot = state::ws_state_snapshot(dual.subscription_state);
  if (snapshot.empty()) co_return Result<void>();

  // The shared pointer keeps this client alive and in use to the end, even if the pair's slot is
  // given another one while the fetches wait.
  BinaryClientPtr client = dual.binary();
  if (connection::ws_state_code(*client->wire->connection) != connection::ConnectionState::Open) {
    LOG_INFO(log_target, "binary ws is not ready, skip refresh quote");
    co_return Result<void>();
  }

  std::vector<Counter> counters;
  counters.reserve(snapshot.size());
  for (const auto& e : snapshot) counters.push_back(e.counter);
  counters = selection(std::move(counters));
  if (counters.empty()) co_return Result<void>();
  LOG_DEBUG(log_target, "refresh binary quotes: [{}]", fmt::join(counters, ", "));

  std::vector<Counter> stocks;
  std::vector<Counter> options;
  // The split goes by product: `OP/US/AAPL240119C190000` goes to the options, `ST/HK/700` to the
  // stocks. Either list may end up empty.
  for (auto& c : counters) (components::stock::counter_product(c) == "OP" ? options : stocks).push_back(std::move(c));

  auto stock_task = stock_fetch(*client, std::move(stocks));
  auto option_task = option_fetch(*client, std::move(options));
  auto [stock_result, option_result] = co_await detail::run_both(std::move(stock_task), std::move(option_task));
  // Both fetches have ended by now. The stock error is looked at first, so it is the one reported
  // when both fail, and either error stops the refresh before the subscribe.
  if (!stock_result) co_return stock_result;
  if (!option_result) co_return option_result;
  if (!resubscribe) co_return Result<void>();

  // Read under the send turn and queued before letting go of it: a release decided after this
  // read goes out after this subscribe, never before it.
  state::SendTurn turn = co_await dual.subscription_state.send_turn();
  snapshot = still_held(dual.subscription_state, std::move(snapshot));
  if (snapshot.empty()) co_return Result<void>();
  LOG_DEBUG(log_target, "refresh binary subscriptions: {}", snapshot);
  // The turn moves into the subscribe along with the entries, so it is not given up between
  // reading the state and queuing the request.
  auto rejected = co_await binary::client::binary_ws_subscribe(*client, std::move(snapshot), std::move(turn));
  if (!rejected) co_return std::unexpected(std::move(rejected.error()));
  co_return Result<void>();
}

runtime::Task<void> refresh_after_reconnect(DualWs& dual) {
  auto refreshed = co_await dual_refresh(dual, select_everything(), true);
  if (!refreshed) {
    LOG_ERROR(log_target, "fail to renew binary client: {}", api::http::api_error_display(refreshed.error()));
    co_return;
  }
  // Reached after success alone, including the early successes for an empty state or a socket that
  // is not open.
  components::stock::clear_registered_klines();
}

}  // namespace engine::ws::dual
