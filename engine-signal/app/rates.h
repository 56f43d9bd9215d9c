// The exchange-rate tables of the account channels: loaded from the back-end (the rates, then the
// currency list), cached process-wide for four hours, and handed out by reference.
//
// - `exchange_rates_for` gives the cached table, or loads and caches it; it never fails (a failed
//   load gives the empty table, which is not cached). A table at least four hours old is still
//   handed out, and one reload of it starts in the background; while a reload of a channel is in
//   flight no second one starts.
// - `probe_exchange_rates` is the render's synchronous look: the cached table (a stale one starts
//   its reload as above) or the empty table; it never loads.
// Log target of the cache: "engine_signal::app"; of the currency list:
// "engine::components::exchange_rates::exchange_rates".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/api/http/result.h"
#include "engine/components/exchange_rates/exchange_rates.h"
#include "engine/runtime/clock.h"

namespace boost::asio {
class any_io_executor;
}

namespace engine_signal::app {

using engine::components::exchange_rates::ExchangeRates;
using ExchangeRatesPtr = std::shared_ptr<const ExchangeRates>;

inline constexpr std::chrono::seconds exchange_rates_ttl{14400};

struct ExchangeRatesCacheEntry {
  ExchangeRatesPtr table;
  engine::runtime::Duration ttl;
  engine::runtime::Instant created;

  // Stale from exactly `ttl` on.
  bool stale(engine::runtime::Instant now) const { return now - created >= ttl; }
};

// An entry holding `table`, living four hours from now.
ExchangeRatesCacheEntry make_cache_entry(ExchangeRatesPtr table);

// No rates, no currencies, the empty account channel.
ExchangeRatesPtr empty_exchange_rates();

// Loads the table of `account_channel`: the rates answer (its failure fails the load), then the
// currency list (its failure only leaves the currencies empty).
engine::api::http::AsyncResult<ExchangeRatesPtr> load_exchange_rates(std::string account_channel);

boost::asio::awaitable<ExchangeRatesPtr, boost::asio::any_io_executor> exchange_rates_for(std::string account_channel);

ExchangeRatesPtr probe_exchange_rates(const std::string& account_channel);

// Test support: empties the cache (reloads in flight still insert when they finish); whether a
// reload of `account_channel` is in flight.
void reset_exchange_rates_cache();
bool exchange_rates_reloading(const std::string& account_channel);

}  // namespace engine_signal::app
