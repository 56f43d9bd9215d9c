#include "engine/components/quote/line/candle.h"

#include <algorithm>
#include <limits>

#include "engine/components/quote/line/bucket.h"
#include "engine/log/log.h"

namespace engine::components::quote::line {

namespace {

constexpr std::string_view log_target = "engine::components::quote::line";

// a < b. Prices of one security mostly share their scale and sign: their mantissas then compare
// directly, without the general comparison's call. A zero never carries the sign.
bool less_than(const Decimal& a, const Decimal& b) noexcept {
  if (a.scale() == b.scale() && a.is_negative() == b.is_negative())
    return a.is_negative() ? b.mantissa() < a.mantissa() : a.mantissa() < b.mantissa();
  return a < b;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

void log_overflow(std::int64_t key, const Decimal& a, const Decimal& b) {
  LOG_ERROR(log_target, "kline balance overflowed at {}: {} and {}", key, a, b);
}

// Bars from `last` up to `key`: (key - last) / period rounding toward zero, within 0..1440. The
// difference saturates first, so timestamps at the ends of the 64-bit range cannot overflow.
std::int64_t bars_between(std::int64_t last, std::int64_t key, std::int64_t period) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(key, last, &diff))
    diff = key > last ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return std::clamp<std::int64_t>(diff / period, 0, kMaxMergedBars);
}

// The list after a new record: [previous, last] becomes [last, new], [last] becomes [new].
template <class T>
void roll(std::vector<T>& items, T fresh) {
  if (items.size() >= 2) {
    T last = std::move(items.back());
    items.clear();
    items.push_back(std::move(last));
  } else {
    items.clear();
  }
  items.push_back(std::move(fresh));
}

std::optional<KlineTotals> totals_of(const KlineQuote& quote) {
  if (!quote.totals.turnover) return std::nullopt;
  return KlineTotals{quote.totals.volume, *quote.totals.turnover};
}

// A new record keyed `key`: the periods skipped since the last record filled with its copies
// (nothing for an empty list), then `make(key, last fill or null)`; the list rolls. Gives the
// records made, oldest first, or nothing when `make` refused (the list is then unchanged).
template <class T, class Make>
std::optional<std::vector<T>> open_record(std::vector<T>& items, std::int64_t key, std::int64_t period, Make make) {
  std::vector<T> made;
  if (!items.empty()) {
    const T& last = items.back();
    const std::int64_t n = bars_between(last.timestamp, key, period);
    made.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 1; i < n; ++i) {
      T fill = last;
      fill.timestamp = last.timestamp + i * period;
      made.push_back(std::move(fill));
    }
  }
  auto fresh = make(key, made.empty() ? nullptr : &made.back());
  if (!fresh) return std::nullopt;
  made.push_back(*fresh);
  roll(items, std::move(*fresh));
  return made;
}

std::optional<KlineUpdate> merge_klines(KlineWatcher& watcher, const KlineQuote& quote, std::int64_t key) {
  auto& items = watcher.klines;
  if (items.empty() || key != items.back().timestamp) {
    KlineUpdate update{watcher.kind, watcher.line_type, watcher.session, {}, {}};
    const std::int64_t period = kline_period_seconds(watcher.line_type);
    auto made = open_record(items, key, period > 0 ? period : 60,
                            [&](std::int64_t k, const Kline* previous) { return kline_from_quote(k, quote, previous); });
    if (!made) return std::nullopt;
    update.klines = std::move(*made);
    return update;
  }

  // The same bar, changed where it lies once the new volume and turnover are known to fit.
  Kline& bar = items.back();
  // With two bars the mark is the day total at the end of the previous bar; with one it is this
  // bar's own mark.
  const std::optional<KlineTotals>& mark = items.front().last_totals;
  std::optional<Decimal> balance;
  bool measured = false;
  if (quote.totals.turnover && mark) {
    balance = quote.totals.turnover->checked_sub(mark->turnover);
    measured = balance && quote.totals.volume >= mark->volume;
    if (!measured)
      LOG_ERROR(log_target, "kline amount/balance out of order: {} vs {} / {} vs {}", quote.totals.volume,
                mark->volume, *quote.totals.turnover, mark->turnover);
  }
  if (!measured) {
    const Decimal own = quote.volume.turnover.value_or(Decimal());
    balance = bar.balance.checked_add(own);
    if (!balance) {
      log_overflow(key, bar.balance, own);
      return std::nullopt;
    }
  }
  // Nothing fails from here on. The prices first: the sum above is read back only after them.
  bar.close = quote.price;
  if (less_than(bar.high, quote.price)) bar.high = quote.price;
  if (less_than(quote.price, bar.low)) bar.low = quote.price;
  bar.amount = measured ? quote.totals.volume - mark->volume : add_saturating(bar.amount, quote.volume.volume);
  bar.balance = *balance;
  bar.last_totals = totals_of(quote);
  std::optional<KlineUpdate> out(std::in_place, KlineUpdate{watcher.kind, watcher.line_type, watcher.session, {}, {}});
  out->klines.push_back(bar);
  return out;
}

std::optional<KlineUpdate> merge_points(KlineWatcher& watcher, const KlineQuote& quote, std::int64_t key) {
  KlineUpdate update{watcher.kind, watcher.line_type, watcher.session, {}, {}};
  auto& items = watcher.points;
  if (items.empty() || key != items.back().timestamp) {
    const std::int64_t period = watcher.session == kTimeshareTenMinutes ? 600 : 60;
    auto made = open_record(items, key, period, [&](std::int64_t k, const MinutePoint* previous) {
      return minute_from_quote(k, quote, previous);
    });
    if (!made) return std::nullopt;
    update.points = std::move(*made);
    return update;
  }

  // The same point.
  MinutePoint point = items.back();
  point.price = quote.price;
  const MinutePoint& first = items.front();
  if (quote.totals.turnover && first.total_balance) {
    point.balance = quote.totals.turnover->checked_sub(*first.total_balance);
    point.amount = quote.totals.volume >= first.total_amount ? quote.totals.volume - first.total_amount : 0;
  } else {
    if (point.balance) {
      const Decimal own = quote.volume.turnover.value_or(Decimal());
      auto balance = point.balance->checked_add(own);
      if (!balance) {
        log_overflow(key, *point.balance, own);
        return std::nullopt;
      }
      point.balance = *balance;
    }
    point.amount = add_saturating(point.amount, quote.volume.volume);
  }
  point.total_amount = quote.totals.volume;
  point.total_balance = quote.totals.turnover;
  items.back() = point;
  update.points.push_back(std::move(point));
  return update;
}

}  // namespace

std::int32_t kline_trade_session(TradeStatus status) {
  switch (status) {
    case TradeStatus::us_prev:
    case TradeStatus::us_clean: return 2;
    case TradeStatus::us_after: return 3;
    case TradeStatus::us_night: return 4;
    case TradeStatus::trading:
    case TradeStatus::us_trading:
    case TradeStatus::us_after_market_clean: return 0;
    default:
      LOG_WARN(log_target, "unknown trade session for {}", status);
      return 0;
  }
}

std::optional<Kline> kline_from_quote(std::int64_t key, const KlineQuote& quote, const Kline* previous) {
  Kline bar;
  bar.open = bar.high = bar.low = bar.close = quote.price;
  bool measured = false;
  if (previous && quote.totals.turnover && previous->last_totals &&
      quote.totals.volume >= previous->last_totals->volume) {
    auto balance = quote.totals.turnover->checked_sub(previous->last_totals->turnover);
    if (!balance) {
      log_overflow(key, *quote.totals.turnover, previous->last_totals->turnover);
      return std::nullopt;
    }
    bar.amount = quote.totals.volume - previous->last_totals->volume;
    bar.balance = *balance;
    measured = true;
  }
  if (!measured) {
    bar.amount = quote.volume.volume;
    bar.balance = quote.volume.turnover.value_or(Decimal());
  }
  bar.timestamp = key;
  bar.factor_a = Decimal(1);
  bar.factor_b = Decimal(0);
  bar.trade_session = kline_trade_session(quote.trade_status);
  bar.last_totals = totals_of(quote);
  return bar;
}

std::optional<MinutePoint> minute_from_quote(std::int64_t key, const KlineQuote& quote, const MinutePoint* previous) {
  MinutePoint point;
  point.price = quote.price;
  if (previous && quote.totals.turnover && previous->total_balance && quote.totals.volume >= previous->total_amount) {
    auto balance = quote.totals.turnover->checked_sub(*previous->total_balance);
    if (!balance) {
      log_overflow(key, *quote.totals.turnover, *previous->total_balance);
      return std::nullopt;
    }
    point.amount = quote.totals.volume - previous->total_amount;
    point.balance = *balance;
  } else {
    point.amount = quote.volume.volume;
    point.balance = quote.volume.turnover;
  }
  point.total_amount = quote.totals.volume;
  point.total_balance = quote.totals.turnover;
  point.timestamp = key;
  point.line_no = 0;
  point.avg_price = quote.avg_price;
  return point;
}

std::optional<KlineUpdate> merge_kline_candle(KlineWatcher& watcher, const KlineQuote& quote, std::int64_t key) {
  return watcher.kind == KlineKind::kline ? merge_klines(watcher, quote, key) : merge_points(watcher, quote, key);
}

}  // namespace engine::components::quote::line
