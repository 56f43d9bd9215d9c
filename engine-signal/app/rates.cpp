/*
 * Keeps one exchange rate table per account channel in a process-wide cache and fills it over
 * HTTP. A lookup that finds an entry returns its table at once and, when the entry is stale, also
 * starts a background reload. On a miss, `exchange_rates_for` loads and waits, while
 * `probe_exchange_rates` answers with the shared empty table. The cache lock is held for short map
 * operations and not across a co_await.
 */
#include "engine-signal/app/rates.h"

#include <set>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine-signal/reactive/poison.h"
#include "engine/api/http/client.h"
#include "engine/components/exchange_rates/currency_list.h"
#include "engine/components/exchange_rates/exchange_rates_json.h"
#include "engine/components/user/load.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"

namespace engine_signal::app {

namespace http = engine::api::http;
namespace xr = engine::components::exchange_rates;
namespace rt = engine::runtime;

namespace {

constexpr std::string_view app_target = "engine_signal::app";
constexpr std::string_view rates_target = "engine::components::exchange_rates::exchange_rates";

struct Cache {
  std::unordered_map<std::string, ExchangeRatesCacheEntry> entries;
  std::set<std::string, std::less<>> reloading;  // channels with a reload in flight
};

// The cache is allocated once and never freed, so a detached reload still running at process exit
// does not touch a destroyed object.
reactive::Poisonable<Cache>& cache() {
  static auto* c = new reactive::Poisonable<Cache>();
  return *c;
}

std::string currencies_debug(const std::unordered_map<xr::MarketRegion, xr::Currency>& map) {
  std::string out = "{";
  for (const auto& [region, currency] : map) {
    // The opening brace is already in `out`, so a size above 1 means an entry came before.
    if (out.size() > 1) out += ", ";
    out += fmt::format("{}: {}", engine::components::markets::market_region_name(region),
                       engine::components::markets::currency_name(currency));
  }
  return out + "}";
}

// The entry is built before the lock is taken; an existing entry of the channel is replaced.
void store(const std::string& channel, ExchangeRatesPtr table) {
  auto entry = make_cache_entry(std::move(table));
  cache().write()->entries.insert_or_assign(channel, std::move(entry));
}

rt::Task<void> reload(std::string channel) {
  // The channel leaves the in-flight set however the reload ends, cancellation included.
  struct Done {
    std::string channel;
    ~Done() {
      // An exception leaving a destructor would end the process, so a failure to get the lock is
      // swallowed here.
      try {
        cache().write()->reloading.erase(channel);
      } catch (...) {
      }
    }
  } done{channel};
  // On failure the old entry stays as it is, still stale, so a later lookup starts another reload.
  // On success the new table is stored before `done` takes the channel out of the in-flight set.
  auto loaded = co_await load_exchange_rates(channel);
  if (loaded)
    store(channel, std::move(*loaded));
  else
    LOG_ERROR(app_target, "fail to load exchanges for {}: {}", channel, http::api_error_display(loaded.error()));
}

// Under the cache lock: the entry of `channel` (starting its reload when stale), or null.
ExchangeRatesPtr cached(const std::string& channel) {
  ExchangeRatesPtr table;
  bool start_reload = false;
  {
    // The read guard ends with this block, so the write lock below is not requested while the read
    // lock is held.
    auto c = cache().read();
    auto it = c->entries.find(channel);
    if (it == c->entries.end()) return nullptr;
    // The shared pointer is copied, so the table outlives a replacement of its entry after the
    // lock is released.
    table = it->second.table;
    start_reload = it->second.stale(rt::EngineClock::now()) && !c->reloading.contains(channel);
  }
  if (start_reload) {
    // Checked again under the write lock: only one lookup starts the reload.
    bool mine = cache().write()->reloading.insert(channel).second;
    if (mine) rt::spawn(reload(channel)).detach();
  }
  // May be the stale table: the caller does not wait for the reload.
  return table;
}

}  // namespace

// The lifetime runs from this call, after the load has finished, on the same clock that `cached`
// checks against.
ExchangeRatesCacheEntry make_cache_entry(ExchangeRatesPtr table) {
  return ExchangeRatesCacheEntry{std::move(table), exchange_rates_ttl, rt::EngineClock::now()};
}

ExchangeRatesPtr empty_exchange_rates() {
  static const ExchangeRatesPtr empty = std::make_shared<const ExchangeRates>(std::vector<xr::ExchangeRate>{});
  return empty;
}

// Makes two requests in turn. A failure of the first fails the load; a failure of the second is
// logged and the table is built without currencies.
http::AsyncResult<ExchangeRatesPtr> load_exchange_rates(std::string channel) {
  auto client = http::global_http_client();
  http::RequestOptions rate_options = http::clone_request_options();
  rate_options.headers.insert_or_assign("account-channel", channel);
  auto answer = co_await http::http_get(*client, "/v3/portfolio/asset/getexchangerates", engine::util::json::Value(),
                                        rate_options);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto rates = engine::util::json::read_value<xr::ApiExchangeRates>(answer->data);
  if (!rates) co_return std::unexpected(engine::components::user::unmarshal_error(rates.error()));
  std::vector<xr::ExchangeRate> list;
  // A channel missing from the answer leaves the list empty and is no error. Only the `am` rates
  // are used: given HKD/USD under `am` and HKD/CNH under `pm`, the table gets HKD/USD alone.
  if (auto it = rates->universal_exchanges.find(channel); it != rates->universal_exchanges.end())
    if (auto& am = it->second.spec_exchanges.am) list = std::move(am->exchanges);

  http::RequestOptions list_options = http::clone_request_options();
  list_options.account_channel = channel;
  list_options.headers.insert_or_assign("account-channel", channel);
  auto currencies_answer = co_await http::http_get(*client, "/v1/portfolio/currency/list",
                                                   engine::util::json::Value(), list_options);
  std::unordered_map<xr::MarketRegion, xr::Currency> currencies;
  // Collects a failed request and an unreadable answer alike, so both are logged at one place.
  std::optional<http::ApiError> list_error;
  if (!currencies_answer) {
    list_error = std::move(currencies_answer.error());
  } else if (auto read = engine::util::json::read_value<xr::CurrencyListResponse>(currencies_answer->data); !read) {
    list_error = engine::components::user::unmarshal_error(read.error());
  } else {
    currencies = xr::index_by_region(read->configs);
    LOG_DEBUG(rates_target, "fetch currencies for {}: {}", channel, currencies_debug(currencies));
  }
  if (list_error) LOG_ERROR(rates_target, "fail to fetch currency list: {}", http::api_error_display(*list_error));
  co_return std::make_shared<const ExchangeRates>(std::move(list), std::move(currencies), channel);
}

boost::asio::awaitable<ExchangeRatesPtr, boost::asio::any_io_executor> exchange_rates_for(std::string channel) {
  if (auto table = cached(channel)) co_return table;
  auto loaded = co_await load_exchange_rates(channel);
  if (!loaded) {
    LOG_ERROR(app_target, "fail to load exchanges for {}: {}", channel, http::api_error_display(loaded.error()));
    // The empty table is not stored, so the next call for this channel tries to load again.
    co_return empty_exchange_rates();
  }
  // Stores a copy of the pointer, since the caller gets the same table below.
  store(channel, *loaded);
  co_return std::move(*loaded);
}

// Never waits for a load: a miss starts nothing, while a stale hit still starts a reload through
// `cached`.
ExchangeRatesPtr probe_exchange_rates(const std::string& channel) {
  if (auto table = cached(channel)) return table;
  return empty_exchange_rates();
}

// Clears the entries but not the in-flight set, so a reload already running can still store its
// table afterwards.
void reset_exchange_rates_cache() { cache().write()->entries.clear(); }

// True for background reloads of a cached channel; a first load in `exchange_rates_for` does not
// enter the set.
bool exchange_rates_reloading(const std::string& channel) { return cache().read()->reloading.contains(channel); }

}  // namespace engine_signal::app
