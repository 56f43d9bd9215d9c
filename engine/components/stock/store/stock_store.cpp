/*
 * Keeps one shared `Stock` record per counter and, under a separate mutex, the K-line series
 * registered for live updates. `update_stock` merges a push into the record under the write lock
 * and broadcasts what changed; `apply_push` then places the push time in a period of each series
 * and merges the quote into its bars. Records handed to readers do not change under them, because
 * a record still held elsewhere is copied before it is written. Where both mutexes are needed, as
 * in `remove_counters`, the stocks one is taken first.
 */
#include "engine/components/stock/store/stock_store.h"

#include <atomic>
#include <utility>

#include "engine/components/quote/line/kline_type.h"
#include "engine/log/log.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/fault.h"

namespace engine::components::stock {
namespace {

constexpr std::string_view log_target = "engine::components::stock::store";

using quote::line::KlineBucket;
using quote::line::KlineType;
using markets::OffsetDateTime;

// Seconds that still fit a nanosecond UTC time; beyond them the current time stands in.
constexpr std::int64_t kMaxSeconds = 9'000'000'000;

std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime::wall_now().time_since_epoch()).count();
}

OffsetDateTime utc_at(std::int64_t seconds) {
  // 9,000,000,000 seconds are 9.0e18 nanoseconds, just under the signed 64-bit limit of about
  // 9.22e18. A time given in milliseconds, around 1.7e12, lands here and is replaced instead of
  // overflowing.
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) seconds = wall_seconds();
  return OffsetDateTime::from_utc(markets::UtcTime{std::chrono::seconds{seconds}});
}

// Decides which counters `register_kline` accepts; a market without a case here gets an error line
// and no series.
bool region_has_quote(const markets::MarketRegion& region) {
  using markets::RegionCode;
  switch (region.code()) {
    case RegionCode::HK:
    case RegionCode::US:
    case RegionCode::CN:
    case RegionCode::SG:
    case RegionCode::VAHK:
      return true;
    default:
      return false;
  }
}

// The period of `type` that holds the local time of `seconds` in `region`.
std::optional<KlineBucket> period_at(const markets::MarketRegion& region, KlineType type, std::int64_t seconds) {
  auto local = markets::region_utc_offset(region, utc_at(seconds));
  auto hours = markets::region_trading_hours(region);
  // Without an offset or trading hours there is no period: `register_kline` then stores a default
  // one and `apply_push` keeps the one it has.
  if (!local || !hours) return std::nullopt;
  return quote::line::kline_period_start(type, *local, *hours);
}

// A push in another state leaves the bars alone but still advances `last_push_time` in
// `apply_push`.
bool moves_candles(TradeStatus status) {
  return status == TradeStatus::trading || status == TradeStatus::us_trading ||
         status == TradeStatus::us_after_market_clean;
}

}  // namespace

void StockStore::Poisonable::check() const {
  if (poisoned_) engine::fault("poison");
}

StockStore::StockStore()
    : stock_changes_(runtime::Broadcast<StockChangeMessage>(kStockChannelCapacity).sender),
      kline_updates_(runtime::Broadcast<KlineUpdateMessage>(kStockChannelCapacity).sender) {}

StockStore& StockStore::global() {
  static StockStore* store = new StockStore();  // never destroyed: readers may outlive statics
  return *store;
}

SharedStock StockStore::get(const Counter& counter) const {
  SharedStock found;
  {
    // The reference must be taken under this lock, since `writable_stock` relies on counts not
    // growing while it writes. The trace line waits until the lock is released.
    ReadGuard guard(stocks_mutex_, stocks_poison_);
    if (!stocks_.empty()) {
      if (auto it = stocks_.find(counter); it != stocks_.end()) found = it->second;
    }
  }
  if (!found) LOG_TRACE(log_target, "empty quote for {}", counter);
  return found;
}

// One lock covers the whole batch, so the results belong to the same moment. Entry i answers
// `counters[i]` and is null where the counter has no record.
std::vector<SharedStock> StockStore::get_many(std::span<const Counter> counters) const {
  std::vector<SharedStock> found(counters.size());
  {
    ReadGuard guard(stocks_mutex_, stocks_poison_);
    for (std::size_t i = 0; i < counters.size(); ++i)
      if (auto it = stocks_.find(counters[i]); it != stocks_.end()) found[i] = it->second;
  }
  for (std::size_t i = 0; i < counters.size(); ++i)
    if (!found[i]) LOG_TRACE(log_target, "empty quote for {}", counters[i]);
  return found;
}

// Its callers hold the stocks write lock, so messages leave in the order in which the merges
// happened.
void StockStore::send_change(const Counter& counter, StockChanges changes) {
  (void)stock_changes_.send(StockChangeMessage{counter, std::move(changes)});
}

// Before any receiver is made, the list stays in `kept` with its buffer for the next push; the
// caller clears it before use.
void StockStore::send_kept_changes(const Counter& counter, StockChanges& kept) {
  // A receiver made after this check sees only later changes, as if it had come later.
  if (!change_receivers_made_.load(std::memory_order_acquire)) return;
  // The list goes with the message; the next one starts with room as large.
  const std::size_t room = kept.capacity();
  send_change(counter, std::exchange(kept, StockChanges{}));
  kept.reserve(room);
}

// Call with the write lock held. Returns the record to merge into, or null for a new counter:
// `merge_new` has then already run and `created` has been sent instead of a field list. On a copy,
// `replaced` takes the old record so that the caller can free it after unlocking.
template <class MergeNew>
Stock* StockStore::writable_stock(const Counter& counter, MergeNew merge_new, SharedStock& replaced) {
  auto it = stocks_.find(counter);
  if (it == stocks_.end()) {
    auto fresh = std::make_shared<Stock>(new_stock_record(counter));
    // Runs before the insertion, so a merge that throws leaves no half-filled record in the map.
    merge_new(*fresh);
    stocks_.emplace(counter, std::move(fresh));
    send_change(counter, {StockChange{change_group::created, {}}});
    return nullptr;
  }
  // Readers take a reference only under the read lock, which the write lock keeps out: a count of
  // one cannot grow meanwhile. The fence orders this thread's writes after the last reader's
  // release of its reference, as the count it read came from that release.
  if (it->second.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    return it->second.get();
  }
  // Someone still holds the record, for example from `get`, which makes the count 2. That holder
  // keeps the old values while the map moves on to the copy.
  auto copy = std::make_shared<Stock>(stock_snapshot(*it->second));
  Stock* writable = copy.get();
  replaced = std::exchange(it->second, std::move(copy));
  return writable;
}

void StockStore::update_stock(const Counter& counter, const Merge& merge) {
  SharedStock replaced;  // released after the lock
  // Must stay declared after `replaced`: locals are destroyed in reverse order, so the lock is
  // released before an old record is freed.
  WriteGuard guard(stocks_mutex_, stocks_poison_);
  Stock* stock = writable_stock(counter, [&](Stock& fresh) { (void)merge(fresh); }, replaced);
  if (!stock) return;
  StockChanges changes = merge(*stock);
  if (!changes.empty()) send_change(counter, std::move(changes));
}

void StockStore::update_stock(const Counter& counter, const MergeInto& merge) {
  // Shared by all updates on this thread to save an allocation per push; it may still hold an
  // unsent list, hence the clearing before use.
  thread_local StockChanges changes;
  SharedStock replaced;  // released after the lock
  WriteGuard guard(stocks_mutex_, stocks_poison_);
  changes.clear();
  Stock* stock = writable_stock(counter, [&](Stock& fresh) { merge(fresh, changes); }, replaced);
  if (!stock) return;
  changes.clear();
  merge(*stock, changes);
  if (!changes.empty()) send_kept_changes(counter, changes);
}

// Appends without looking for an equal series, so one registered twice is kept, moved and reported
// twice.
void StockStore::register_kline(const Counter& counter, KlineSeries series) {
  const markets::MarketRegion& region = counter.region();
  if (!region_has_quote(region)) {
    LOG_ERROR(log_target, "counter has not quote: {}", counter);
    return;
  }
  KlineGuard guard(klines_mutex_, klines_poison_);
  auto [it, inserted] = registered_klines_.try_emplace(counter);
  if (inserted) it->second.region = region;
  std::int64_t reference = wall_seconds();
  if (!series.candles.empty()) {
    reference = series.candles.back().timestamp;
    switch (series.line_type) {
      case KlineType::per5_minute:
      case KlineType::per15_minute:
      case KlineType::per30_minute:
      case KlineType::per60_minute:
        // A bar of these types stamped on a boundary belongs to the period that ends there:
        // 10:00:00 is looked up as 09:59:59. The test keeps the subtraction from overflowing at
        // the lowest value.
        if (reference > INT64_MIN) --reference;
        break;
      default:
        break;
    }
  }
  RegisteredKline entry;
  entry.period = period_at(region, series.line_type, reference).value_or(KlineBucket{});
  entry.adjust_type = series.adjust_type;
  entry.watcher.kind = quote::line::KlineKind::kline;
  entry.watcher.line_type = series.line_type;
  entry.watcher.klines = std::move(series.candles);
  it->second.klines.push_back(std::move(entry));
  // Set only once the series is in the map; `apply_push` reads this flag to skip the mutex while
  // nothing is registered.
  any_klines_.store(true, std::memory_order_release);
}

void StockStore::clear_registered_klines() {
  // Declared before the guard, so the old series are freed after the mutex is released.
  KlineMap dropped;
  KlineGuard guard(klines_mutex_, klines_poison_);
  dropped.swap(registered_klines_);
  any_klines_.store(false, std::memory_order_release);
}

void StockStore::apply_push(const Counter& counter, const quote::line::KlineQuote& quote, KlinePushKind kind) {
  if (!any_klines_.load(std::memory_order_acquire)) {
    // The path without the lock still has to report a poisoned map, as taking the guard would.
    klines_poison_.check();
    return;
  }
  KlineGuard guard(klines_mutex_, klines_poison_);
  if (registered_klines_.empty()) return;
  auto found = registered_klines_.find(counter);
  if (found == registered_klines_.end()) return;
  RegisteredKlines& entry = found->second;
  const std::int64_t t = quote.timestamp;
  // Equal times pass, so several pushes within one second all count.
  if (t < entry.last_push_time) return;
  // Advanced before the kind and state are looked at, so a list push or a halted quote also makes
  // earlier quotes stale.
  entry.last_push_time = t;

  std::vector<KlineSeries> moved;
  for (RegisteredKline& k : entry.klines) {
    KlineBucket& p = k.period;
    // A quote from before the current period is skipped too; finished bars are not reopened.
    if (kind == KlinePushKind::list || t < p.start || !moves_candles(quote.trade_status)) continue;
    const KlineType type = k.watcher.line_type;
    auto replace = [&] {
      // If no period can be found, the old one stays.
      if (auto next = period_at(entry.region, type, t)) p = *next;
    };
    std::int64_t at = 0;
    if (t < p.end) {
      at = p.key;
    } else if (t >= p.session_end) {
      // From the session's end on, quotes go to one bar stamped with that end, and the period
      // itself does not move.
      at = p.session_end;
    } else if (p.midday_break && t > p.midday_break->start) {
      if (t < p.midday_break->end) {
        // With start and end equal, later quotes in the break come back here and reuse the same
        // key.
        p.key = p.start = p.end = p.midday_break->start;
      } else {
        // Past the break: the bars before it are not carried over the pause.
        k.watcher.klines.clear();
        replace();
      }
      at = p.key;
    } else {
      const std::int64_t length = quote::line::kline_period_seconds(type);
      std::int64_t next_end = 0;
      // Recomputes when a plain step would not fit. With a one-minute period ending at 660, a
      // quote at 665 steps to 660-720, while one at 730 has skipped a period and is looked up
      // afresh, as is a step that reaches the session end or the break. The overflow test must
      // come first, because `next_end` is of use only if it passes.
      if (__builtin_add_overflow(p.end, length, &next_end) || t >= next_end || next_end >= p.session_end ||
          (p.midday_break && next_end >= p.midday_break->start)) {
        replace();
      } else {
        p.key += length;
        p.start = p.end;
        p.end = next_end;
      }
      at = p.key;
    }
    // Without an update the series is left out of the message, though its period may already have
    // moved.
    if (auto update = quote::line::merge_kline_candle(k.watcher, quote, at)) {
      moved.push_back(KlineSeries{type, k.adjust_type, std::move(update->klines)});
    }
  }
  // A message is sent only if some series moved, and while the K-line lock is held, so updates
  // keep their order.
  if (moved.empty()) return;
  (void)kline_updates_.send(KlineUpdateMessage{counter, std::move(moved)});
}

// A text starting with the counter's market only opens the check; the answer needs the record's
// `sub_market` to equal one of the texts, not necessarily that one. A counter without a record
// gives false. `get` takes the read lock, so do not call this with the stocks lock held.
bool StockStore::market_clear_concerns(const Counter& counter, std::span<const std::string> sub_markets) const {
  const std::string_view market = counter_market(counter);
  for (const std::string& text : sub_markets) {
    if (!text.starts_with(market)) continue;
    const SharedStock stock = get(counter);
    if (!stock) continue;
    for (const std::string& other : sub_markets) {
      if (stock->stock_data.sub_market == other) return true;
    }
  }
  return false;
}

void StockStore::remove_counters(std::span<const Counter> counters) {
  std::vector<SharedStock> released;  // released after the locks
  std::vector<KlineMap::node_type> dropped_klines;
  WriteGuard stocks_guard(stocks_mutex_, stocks_poison_);
  KlineGuard klines_guard(klines_mutex_, klines_poison_);
  released.reserve(counters.size());
  for (const Counter& c : counters) {
    if (auto it = stocks_.find(c); it != stocks_.end()) {
      released.push_back(std::move(it->second));
      stocks_.erase(it);
    }
    // Taking out the whole node lets its bars be freed after both locks are released.
    if (auto node = registered_klines_.extract(c)) dropped_klines.push_back(std::move(node));
    // Sent for each counter passed in, even one that had no record or series.
    send_change(c, {StockChange{change_group::released, {}}});
  }
  // Series of other counters may remain, so the flag follows the map instead of being cleared.
  any_klines_.store(!registered_klines_.empty(), std::memory_order_release);
}

std::size_t StockStore::stock_count() const {
  ReadGuard guard(stocks_mutex_, stocks_poison_);
  return stocks_.size();
}

std::optional<RegisteredKlines> StockStore::registered(const Counter& counter) const {
  KlineGuard guard(klines_mutex_, klines_poison_);
  auto it = registered_klines_.find(counter);
  if (it == registered_klines_.end()) return std::nullopt;
  // A copy, bars included, which later pushes do not alter.
  return it->second;
}

std::size_t StockStore::registered_count() const {
  KlineGuard guard(klines_mutex_, klines_poison_);
  return registered_klines_.size();
}

void register_kline(const Counter& counter, KlineSeries series) {
  StockStore::global().register_kline(counter, std::move(series));
}

void clear_registered_klines() { StockStore::global().clear_registered_klines(); }

}  // namespace engine::components::stock
