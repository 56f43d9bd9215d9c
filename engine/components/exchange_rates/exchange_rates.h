// Exchange rates: the records of the back-end's rate answer, and `ExchangeRates`, which turns the
// answer's list into a rate table for any asked currency (directly when the asked currency is the
// list's base, crossed through the base otherwise) and caches each table.
//
// A table entry is the bid and offer of one unit of that currency expressed in the asked
// currency; the asked currency itself is (1, 1) and GBX is one hundredth of GBP. A currency
// missing from a table has no rate.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/components/markets/currency.h"
#include "engine/components/markets/market.h"
#include "engine/components/markets/region.h"
#include "engine/util/decimal.h"

namespace engine::components::exchange_rates {

using markets::Currency;
using markets::MarketRegion;
using util::Decimal;

// One currency quoted against a base currency. Fields in declared order (the array form's order).
struct ExchangeRate {
  double average_rate = 0;
  Currency base_currency;
  double bid_rate = 0;
  double offer_rate = 0;
  Currency other_currency;
};

struct SpecExchanges {
  std::vector<ExchangeRate> exchanges;
};

struct ApiExchangeRatesUniversalExchangesSpecExchanges {
  std::optional<SpecExchanges> am;
  std::optional<SpecExchanges> pm;
  std::optional<SpecExchanges> reference;
};

struct ApiExchangeRatesUniversalExchanges {
  ApiExchangeRatesUniversalExchangesSpecExchanges spec_exchanges;
};

// The outermost record of the answer, keyed by account channel:
// {"universal_exchanges": {"<channel>": {"spec_exchanges": {"am": {"exchanges": […]}, "pm": …, "reference": …}}}}
struct ApiExchangeRates {
  std::map<std::string, ApiExchangeRatesUniversalExchanges> universal_exchanges;
};

struct RatePair {
  Decimal bid;
  Decimal offer;
  friend bool operator==(const RatePair&, const RatePair&) = default;
};

using RateTable = std::unordered_map<Currency, RatePair>;

// One currency's place in a rate table: its pair when the table holds one, else a place where one
// can be put.
class RateTableEntry {
 public:
  RateTableEntry(RateTable& table, Currency currency) : table_(&table), currency_(currency), found_(table.find(currency)) {}
  bool occupied() const noexcept { return found_ != table_->end(); }
  // The pair held; only when occupied.
  RatePair& get() const { return found_->second; }
  // Puts `pair` in the vacant place (replaces the held pair when occupied).
  RatePair& insert(RatePair pair) {
    found_ = table_->insert_or_assign(currency_, pair).first;
    return found_->second;
  }

 private:
  RateTable* table_;
  Currency currency_;
  RateTable::iterator found_;
};

inline RateTableEntry rate_table_entry(RateTable& table, const Currency& currency) { return RateTableEntry(table, currency); }

// A rate function of derive_rate_pair: the derived rate, or none when it does not fit the decimal.
using RateFunction = std::optional<Decimal> (*)(const Decimal& rate);

// When the table holds a pair for `source` and none for `target`, puts (f(bid), f(offer)) for
// `target`; otherwise (or when either rate does not fit) leaves the table unchanged.
void derive_rate_pair(RateTable& table, const Currency& source, const Currency& target, RateFunction f);

// The rates of one answer (never changed) and a cache of the tables built from them. Any thread
// may look up; the read lock is held only to probe the cache and the write lock only to store a
// table, so two callers may build the same table at once (both are equal; the later one stays).
class ExchangeRates {
 public:
  explicit ExchangeRates(std::vector<ExchangeRate> rates,
                         std::unordered_map<MarketRegion, Currency> currencies = {},
                         std::string account_channel = {});
  ExchangeRates(const ExchangeRates&) = delete;
  ExchangeRates& operator=(const ExchangeRates&) = delete;

  const std::vector<ExchangeRate>& rates() const noexcept { return rates_; }
  // The account's currencies by region (`index_by_region`).
  const std::unordered_map<MarketRegion, Currency>& currencies() const noexcept { return currencies_; }
  const std::string& account_channel() const noexcept { return account_channel_; }

  // The shared table of `target`, built on first request and cached. Never fails: a list that
  // names no record for `target` gives {target: (1, 1)}. A rate whose computation would divide
  // by a zero pivot or leave the decimal range is left out of the table.
  std::shared_ptr<const RateTable> lookup(const Currency& target) const;

 private:
  std::vector<ExchangeRate> rates_;
  std::unordered_map<MarketRegion, Currency> currencies_;
  std::string account_channel_;
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<Currency, std::shared_ptr<const RateTable>> cache_;
};

inline std::shared_ptr<const RateTable> exchange_rate_lookup(const ExchangeRates& rates, const Currency& target) {
  return rates.lookup(target);
}

// Builds the table of `target` from `rates` without any cache.
RateTable build_rate_table(const std::vector<ExchangeRate>& rates, const Currency& target);

// Maps each item's currency to its region (`currency_region`); a later item of the same region
// replaces an earlier one, so of the currencies without a region of their own only the last stays
// (under the other region "--"). `Items` is a list of records with a `currency` member.
template <class Items>
std::unordered_map<MarketRegion, Currency> index_by_region(const Items& items) {
  std::unordered_map<MarketRegion, Currency> out;
  out.reserve(std::size(items));
  for (const auto& item : items) {
    const Currency& currency = item.currency;
    out.insert_or_assign(markets::currency_region(currency), currency);
  }
  return out;
}

}  // namespace engine::components::exchange_rates
