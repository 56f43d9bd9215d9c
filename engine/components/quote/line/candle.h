// Live K-line candles: folding a quote push into the newest bars of a registered K-line or
// time-share series.
//
// The stock store keeps each registered series as a `KlineWatcher` beside its current
// `KlineBucket` (bucket.h). For every quote push of the counter it decides the bar's key from the
// bucket and calls `merge_kline_candle`, under the lock that guards its watcher lists; the merge
// takes no lock and keeps no state outside the watcher it is given.
//
// Mapping for readers of the stock store: its `KlineSeries` / `RegisteredKline` is this
// `KlineWatcher`, its `candles` are `klines`, and the series a merge returns is the `KlineUpdate`.
//
// Volumes are unsigned 64-bit counts and never wrap: a push whose day totals run backwards against
// the mark uses its own volume instead. A turnover sum or difference beyond the decimal range (a
// nonsensical gateway value) leaves the watcher unchanged for that push, with an error event.
// Log target: "engine::components::quote::line".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/components/quote/line/kline_type.h"
#include "engine/components/stock/trade_status.h"
#include "engine/util/decimal.h"

namespace engine::components::quote::line {

using stock::TradeStatus;
using util::Decimal;

// The day's total volume and turnover of the security as of a bar's latest push.
struct KlineTotals {
  std::uint64_t volume = 0;
  Decimal turnover;
  friend bool operator==(const KlineTotals&, const KlineTotals&) = default;
};

struct Kline {
  Decimal open;
  Decimal close;
  Decimal high;
  Decimal low;
  std::uint64_t amount = 0;
  Decimal balance;
  std::int64_t timestamp = 0;  // the bar's key time
  Decimal factor_a;
  Decimal factor_b;
  std::int32_t trade_session = 0;  // 0 regular, 2 pre-market, 3 after-hours, 4 overnight
  std::optional<KlineTotals> last_totals;  // never written to JSON
  friend bool operator==(const Kline&, const Kline&) = default;
};

struct MinutePoint {
  std::optional<Decimal> price;
  std::uint64_t amount = 0;
  std::optional<Decimal> balance;
  std::uint64_t total_amount = 0;
  std::optional<Decimal> total_balance;
  std::int64_t timestamp = 0;
  std::int32_t line_no = 0;
  std::optional<Decimal> avg_price;
  friend bool operator==(const MinutePoint&, const MinutePoint&) = default;
};

enum class KlineKind : std::uint8_t { kline = 0, timeshare = 1 };

// One registration. A K-line watcher keeps `klines`, a time-share watcher `points`: one or two
// entries, the last being the current bar (empty only until the first push).
struct KlineWatcher {
  KlineKind kind = KlineKind::kline;
  KlineType line_type = KlineType::per_minute;  // K-line watchers
  std::int32_t session = 0;  // time-share: the session code; K-line: the request's value, carried
  std::vector<Kline> klines;
  std::vector<MinutePoint> points;
};

// The records one merge made or changed, oldest first.
struct KlineUpdate {
  KlineKind kind = KlineKind::kline;
  KlineType line_type = KlineType::per_minute;
  std::int32_t session = 0;
  std::vector<Kline> klines;
  std::vector<MinutePoint> points;
};

// What a quote push offers the merge.
struct KlineVolume {
  std::uint64_t volume = 0;
  std::optional<Decimal> turnover;
};

struct KlineQuote {
  std::int64_t timestamp = 0;
  TradeStatus trade_status = TradeStatus::unknown;
  Decimal price;
  KlineVolume volume;  // this push's own; 0 and none for a push without one
  KlineVolume totals;  // the day's totals
  std::optional<Decimal> avg_price;
};

// At most this many records come out of one merge (the minutes of a day).
inline constexpr std::int64_t kMaxMergedBars = 1440;

// 0 for 105, 202 and 210; 2 for 201 and 206; 3 for 203; 4 for 207; any other state 0 after the
// warning event "unknown trade session for {name}".
std::int32_t kline_trade_session(TradeStatus status);

// A new bar keyed `key`. Its volume is measured from `previous`'s mark when the push carries a
// total turnover, `previous` has a mark and the day volume has not run backwards; otherwise it is
// the push's own. No value when the turnover difference leaves the decimal range.
std::optional<Kline> kline_from_quote(std::int64_t key, const KlineQuote& quote, const Kline* previous);
std::optional<MinutePoint> minute_from_quote(std::int64_t key, const KlineQuote& quote, const MinutePoint* previous);

// Folds the push into the bar keyed `key` (same bar: widen and add; a later key: fill the skipped
// bars with copies of the last one, at most 1440 records, then open the new bar; an older key is
// appended after the last bar) and returns what changed. Nothing when a turnover overflowed: the
// watcher is then unchanged.
std::optional<KlineUpdate> merge_kline_candle(KlineWatcher& watcher, const KlineQuote& quote, std::int64_t key);

}  // namespace engine::components::quote::line
