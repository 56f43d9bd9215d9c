// `StockStore`: the one home of live quote data. One shared `Stock` per counter, never changed
// while a reader holds it: a writer copies a held record, merges into the copy and swaps it in (a
// record nobody holds is merged where it lies), and broadcasts the changed fields on
// `stock_changes`. Beside it, the live K-line series registered by the K-line request,
// moved on by price pushes, whose moved candles go out on `kline_updates`.
//
// Locks: `stocks` behind a read-write lock, then `registered_klines` behind its own mutex, always
// in that order; the push path releases the first before it takes the second. A holder that
// leaves by an exception poisons the lock: every later take is a fault ("poison"). Broadcast
// sends never wait; a message with no receiver is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/components/quote/line/bucket.h"
#include "engine/components/quote/line/candle.h"
#include "engine/components/stock/stock_record.h"
#include "engine/runtime/broadcast.h"

namespace engine::components::stock {

using SharedStock = std::shared_ptr<const Stock>;

struct StockChangeMessage {
  Counter counter;
  StockChanges changes;
};

// A K-line series: registration hands in the newest candles; an update message carries only the
// candles one push created or changed.
struct KlineSeries {
  quote::line::KlineType line_type = quote::line::KlineType::per_minute;
  std::int32_t adjust_type = 0;
  std::vector<quote::line::Kline> candles;
};

struct KlineUpdateMessage {
  Counter counter;
  std::vector<KlineSeries> series;
};

// One registered series and the period its live candle belongs to.
struct RegisteredKline {
  quote::line::KlineBucket period;
  std::int32_t adjust_type = 0;
  quote::line::KlineWatcher watcher;
};

struct RegisteredKlines {
  markets::MarketRegion region;
  std::vector<RegisteredKline> klines;  // registration order; duplicates stay
  std::int64_t last_push_time = 0;      // Unix seconds of the newest price push seen
};

// Which pushes may move candles: list pushes never do, detail pushes may.
enum class KlinePushKind : std::uint8_t { list = 1, detail = 2 };

inline constexpr std::size_t kStockChannelCapacity = 1024;

class StockStore {
  class Poisonable {
   public:
    void check() const;
    void poison() noexcept { poisoned_ = true; }

   private:
    std::atomic<bool> poisoned_ = false;
  };

  // Poisons on leaving by an exception.
  template <class Lock>
  class Guard {
   public:
    Guard(typename Lock::mutex_type& mutex, Poisonable& flag)
        : lock_(mutex), flag_(flag), at_entry_(std::uncaught_exceptions()) {
      flag_.check();
    }
    ~Guard() {
      if (std::uncaught_exceptions() > at_entry_) flag_.poison();
    }
    Guard(Guard&&) = delete;

   private:
    Lock lock_;
    Poisonable& flag_;
    int at_entry_;
  };
  using ReadGuard = Guard<std::shared_lock<std::shared_mutex>>;
  using WriteGuard = Guard<std::unique_lock<std::shared_mutex>>;
  using KlineGuard = Guard<std::unique_lock<std::mutex>>;

 public:
  // The stored versions are shared with readers as `SharedStock`; the store itself may change a
  // version in place while no reader holds it.
  using StockMap = std::unordered_map<Counter, std::shared_ptr<Stock>>;
  using KlineMap = std::unordered_map<Counter, RegisteredKlines>;
  using Merge = std::function<StockChanges(Stock&)>;
  // A merge that appends the changed fields to the list it is given (an empty one).
  using MergeInto = std::function<void(Stock&, StockChanges&)>;

  StockStore();
  StockStore(const StockStore&) = delete;
  StockStore& operator=(const StockStore&) = delete;

  // The process-wide store, made on first use and never destroyed.
  static StockStore& global();

  // The counter's current record, or nothing (logged at TRACE "empty quote for {}").
  SharedStock get(const Counter& counter) const;
  // The records of several counters read under one lock, so they are from one moment; in order,
  // null for a counter without one (each logged like `get`).
  std::vector<SharedStock> get_many(std::span<const Counter> counters) const;

  // The copy-on-write update: a new record takes the merge and reports {1, ""}; a stored one is
  // copied, merged and replaced; a non-empty change list is sent while the write lock is held.
  // The replaced record is released after the lock. A stored version that no reader holds is
  // merged in place instead: nobody could tell it from a copy, and a push then copies nothing.
  void update_stock(const Counter& counter, const Merge& merge);
  // The same, the changes written into a list kept per thread, which goes out in a message only
  // once a receiver of the changes has been made: a push allocates nothing for them before that.
  void update_stock(const Counter& counter, const MergeInto& merge);

  runtime::BroadcastReceiver<StockChangeMessage> subscribe_stock_changes() const {
    change_receivers_made_.store(true, std::memory_order_release);
    return stock_changes_.subscribe();
  }
  runtime::BroadcastReceiver<KlineUpdateMessage> subscribe_kline_updates() const {
    return kline_updates_.subscribe();
  }

  // Registers a live series for HK, US, CN, SG and VAHK counters (else ERROR "counter has not
  // quote: {}" and nothing registered). The period holds the newest candle's time, one second
  // earlier for 5-, 15-, 30- and 60-minute series, or the current time without candles.
  void register_kline(const Counter& counter, KlineSeries series);
  void clear_registered_klines();

  // Moves the counter's registered series on by one price push and sends the moved candles.
  void apply_push(const Counter& counter, const quote::line::KlineQuote& quote, KlinePushKind kind);

  // The next counter from `counters` that a market-clear notice of `sub_markets` concerns.
  template <class It>
  std::optional<Counter> market_clear_check(It& it, It end, std::span<const std::string> sub_markets) const {
    for (; it != end;) {
      const Counter c = *it;
      ++it;
      if (market_clear_concerns(c, sub_markets)) return c;
    }
    return std::nullopt;
  }

  // The release step: under the write lock and then the K-line mutex, removes each counter's
  // record and registered series and sends {0, ""} for it, stored or not. Records are released
  // after the locks.
  void remove_counters(std::span<const Counter> counters);

  // Test views.
  std::size_t stock_count() const;
  std::optional<RegisteredKlines> registered(const Counter& counter) const;
  std::size_t registered_count() const;

 private:
  bool market_clear_concerns(const Counter& counter, std::span<const std::string> sub_markets) const;
  void send_change(const Counter& counter, StockChanges changes);
  void send_kept_changes(const Counter& counter, StockChanges& kept);
  // Finds the counter's record to merge into under the write lock held: a fresh record (sending
  // {1, ""}, and then null is returned once `merge_new` has run), the stored one when no reader
  // holds it, else a copy that replaces it (the replaced version goes to `replaced`).
  template <class MergeNew>
  Stock* writable_stock(const Counter& counter, MergeNew merge_new, SharedStock& replaced);

  runtime::BroadcastSender<StockChangeMessage> stock_changes_;
  runtime::BroadcastSender<KlineUpdateMessage> kline_updates_;

  mutable std::shared_mutex stocks_mutex_;
  mutable Poisonable stocks_poison_;
  StockMap stocks_;

  mutable std::mutex klines_mutex_;
  mutable Poisonable klines_poison_;
  KlineMap registered_klines_;
  // Whether `registered_klines_` holds any series, written under its mutex: a price push for a
  // store without series then skips the mutex. A push that reads it just before a registration
  // lands is one that took the mutex first.
  std::atomic<bool> any_klines_ = false;
  // Whether a receiver of `stock_changes_` was ever made (it may have gone since): until then a
  // change has nobody to go to, and the kept-list updates copy nothing.
  mutable std::atomic<bool> change_receivers_made_ = false;
};

// The process-wide store's operations, as the rest of the engine calls them.
inline StockStore& ensure_stock_store() { return StockStore::global(); }
inline SharedStock stock_store_get(const Counter& counter) { return StockStore::global().get(counter); }
inline std::vector<SharedStock> stock_store_get_many(std::span<const Counter> counters) {
  return StockStore::global().get_many(counters);
}
inline void update_stock(const Counter& counter, const StockStore::Merge& merge) {
  StockStore::global().update_stock(counter, merge);
}
void register_kline(const Counter& counter, KlineSeries series);
void clear_registered_klines();
template <class It>
std::optional<Counter> stock_market_clear_check(It& it, It end, std::span<const std::string> sub_markets) {
  return StockStore::global().market_clear_check(it, end, sub_markets);
}

}  // namespace engine::components::stock
