/*
 * Swaps the owner's set in the subscription store first, then runs the network work that the
 * difference calls for. If nothing changed, a per-owner refresh time decides whether the quotes
 * are still fetched. The four operations run side by side, and the coroutine resumes when the last
 * has ended.
 */
#include "engine/ws/dual/remount.h"

#include <exception>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/log/log.h"
#include "engine/runtime/fault.h"

namespace engine::ws::dual {

namespace asio = boost::asio;

bool Remounter::take_refresh_turn(const std::string& owner) {
  std::lock_guard lock(refresh_mutex_);
  if (refresh_poisoned_) fault("poison");
  const auto now = runtime::EngineClock::now();
  auto [it, fresh] = last_refresh_.try_emplace(owner, now);
  if (fresh) return true;
  // A refusal leaves the stored time alone, so frequent calls cannot push the next turn away:
  // 14999 ms after a granted turn is refused, 15000 ms is granted.
  if (now - it->second < kQuoteRefreshInterval) return false;
  it->second = now;
  return true;
}

runtime::Task<void> Remounter::remount(std::string owner, std::vector<Counter> counters, SubTypes sub_types) {
  ENGINE_LOG(log::Level::debug, "engine::ws::dual", "remount {}: [{}] with {}", owner, fmt::join(counters, ", "),
             sub_types);
  auto changes = store_.replace(owner, counters, sub_types);
  // The turn is taken only when both lists are empty, so a remount that changes something fetches
  // at once and leaves the recorded time as it was.
  if (changes.subscribe.empty() && changes.unsubscribe.empty() && !take_refresh_turn(owner)) co_return;

  std::vector<Counter> stocks;
  std::vector<Counter> options;
  std::unordered_set<Counter> seen;
  // Repeats are dropped for the fetches only, as the store was given the full list.
  for (const auto& c : counters) {
    if (!seen.insert(c).second) continue;
    (components::stock::counter_product(c) == "OP" ? options : stocks).push_back(c);
  }

  auto ex = co_await asio::this_coro::executor;
  // All four operations are called even with empty lists, so an implementation must accept an
  // empty vector.
  auto fetch_stocks = operations_.fetch_stock_list(std::move(stocks));
  auto fetch_options = operations_.fetch_option_list(std::move(options));
  auto subscribe = operations_.subscribe(std::move(changes.subscribe));
  auto unsubscribe = operations_.unsubscribe(std::move(changes.unsubscribe));
  auto [order, e1, e2, e3, e4] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(fetch_stocks), asio::deferred),
                                                       asio::co_spawn(ex, std::move(fetch_options), asio::deferred),
                                                       asio::co_spawn(ex, std::move(subscribe), asio::deferred),
                                                       asio::co_spawn(ex, std::move(unsubscribe), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // The operations log their own failures; only a fault goes on, once all four have ended.
  for (const auto& e : {e1, e2, e3, e4})
    if (e) std::rethrow_exception(e);
}

}  // namespace engine::ws::dual
