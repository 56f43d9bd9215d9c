/*
 * Folds field rows, order book sides and trades into a stock. Single fields go through `MC_MERGE`
 * with their change group, target and new value; book sides pass a sequence check and then
 * `merge_side`, which puts the rows in level order and updates the stored list where it lies or
 * builds a new one. The lists are copy-on-write, so a record copy that shares a list keeps its old
 * rows. The order of the statements in the field merges is also the order of the reported changes,
 * and texts are moved out of the row, which is used up afterwards.
 */
#include "engine/components/stock/stock_merge.h"

#include <algorithm>
#include <utility>

namespace engine::components::stock {
namespace {

namespace g = change_group;

// With these two forms the templates below can run over rows or over pointers to rows. For a
// pointer both match, and the second is chosen as the more specialised.
template <class Row>
const Row& deref(const Row& r) noexcept {
  return r;
}
template <class Row>
const Row& deref(const Row* r) noexcept {
  return *r;
}

// Whether every row's level is above the one before: no sort and no dedup needed.
template <class Row, class Less>
bool strictly_ascending(std::span<const Row> rows, Less less) {
  // Starting at 1 lets an empty list or a single row pass. Equal neighbours fail as well as
  // falling ones: levels 1, 2, 2 take the sorting path, where the later 2 wins.
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (!less(rows[i - 1], rows[i])) return false;
  return true;
}

// Writes `unique` (ascending, one row per level) over the rows of their levels in the stored list,
// when this handle owns the list alone and already holds every level: a refresh of the same book,
// the usual case, then changes rows where they lie instead of building a new list.
template <class Row, class Less, class Rows>
bool replace_in_place(SharedRows<Row>& shared, const Rows& unique, Less less) {
  // `sole` is also false for a handle without a list, so the first rows of a side are always built
  // new. More incoming levels than stored rows means that at least one level is lacking.
  if (!shared.sole() || unique.size() > shared.size()) return false;
  const Row* it = shared.begin();
  const Row* end = shared.end();
  // This pass only looks, so a refusal leaves the list untouched. With 1, 2, 3 stored and 2, 4
  // incoming, 2 is found, 4 runs into the end, and the caller falls back to a new list with
  // nothing half written.
  for (const auto& r : unique) {
    while (it != end && less(*it, deref(r))) ++it;
    if (it == end || less(deref(r), *it)) return false;  // a level the list lacks
    ++it;
  }
  // Taken only after the check. As the handle is the sole owner, `edit` returns the same vector
  // without cloning it.
  std::vector<Row>& stored = shared.edit();
  auto at = stored.begin();
  // Needs no end test, because the first pass has shown that every level is present; without that
  // pass the inner loop could run past the end.
  for (const auto& r : unique) {
    while (less(*at, deref(r))) ++at;
    *at++ = deref(r);
  }
  return true;
}

// Builds the merged list: the stored rows with `unique` (ascending, one row per level) put in.
template <class Row, class Less, class Rows>
void merge_into_new(SharedRows<Row>& shared, const Rows& unique, Less less) {
  // The stored rows are read from the shared list and the result built fresh, so no row is copied
  // twice.
  const Row* it = shared.begin();
  const Row* end = shared.end();
  // The stored list lives as long as the record: it gets exactly its rows' room.
  std::size_t size = shared.size();
  // Counts the levels that will be added. With 1, 2, 4 stored and 2, 3 incoming, the size starts
  // at 3, 2 matches a stored row and 3 adds one, giving 4.
  for (const auto& r : unique) {
    while (it != end && less(*it, deref(r))) ++it;
    // Neither row being less than the other means the same level.
    if (it != end && !less(deref(r), *it)) {
      ++it;
    } else {
      ++size;
    }
  }
  std::vector<Row> merged;
  merged.reserve(size);
  it = shared.begin();
  // Repeats the walk of the counting pass, this time writing: 1, 2, 4 with 2, 3 becomes 1, the new
  // 2, 3, 4. Both passes must treat levels alike, or the reserved room no longer fits.
  for (const auto& r : unique) {
    while (it != end && less(*it, deref(r))) merged.push_back(*it++);
    if (it != end && !less(deref(r), *it)) ++it;  // same level: replaced
    merged.push_back(deref(r));
  }
  // The stored rows above the last incoming level.
  merged.insert(merged.end(), it, end);
  // Only this handle moves to the new list; other copies of the record keep the old one. It has to
  // come last, since `it` and `end` point into the old list, which may be freed here.
  shared = SharedRows<Row>(std::move(merged));
}

// Merges `incoming` into the sorted side as inserting its rows one at a time would: a row
// replaces the stored row of its level, the last row of a level wins.
template <class Row, class Less>
void merge_side(SharedRows<Row>& shared, std::span<const Row> incoming, Less less) {
  // An empty side means no news, not an empty book. Nothing in this merge removes a level, so a
  // side only grows or has its rows replaced.
  if (incoming.empty()) return;
  if (strictly_ascending(incoming, less)) {
    // The gateway sends its levels in order: the rows serve as they are.
    if (!replace_in_place(shared, incoming, less)) merge_into_new(shared, incoming, less);
    return;
  }
  // Sort by level keeping received order within a level, then keep the last row of each level.
  std::vector<const Row*> rows;
  rows.reserve(incoming.size());
  for (const Row& r : incoming) rows.push_back(&r);
  // The sort must be stable: the next loop takes the last row of each level as the latest
  // received, and an unstable sort could swap them.
  std::ranges::stable_sort(rows, [&](const Row* a, const Row* b) { return less(*a, *b); });
  std::vector<const Row*> unique;
  unique.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // In sorted rows, "not less than the next" means the same level. Received as 3a, 1a, 3b, the
    // rows sort to 1a, 3a, 3b; 3a is skipped and 1a, 3b remain.
    if (i + 1 < rows.size() && !less(*rows[i], *rows[i + 1])) continue;  // a later row of this level wins
    unique.push_back(rows[i]);
  }
  if (!replace_in_place(shared, unique, less)) merge_into_new(shared, unique, less);
}

// Only the level is compared, so a row with a new price at a known level replaces the old row
// instead of standing beside it.
bool depth_less(const Depth& a, const Depth& b) noexcept { return a.price_level < b.price_level; }
bool broker_less(const BrokerDepth& a, const BrokerDepth& b) noexcept { return a.price_level < b.price_level; }

template <class T>
std::span<const T> as_span(const std::vector<T>& v) {
  return {v.data(), v.size()};
}

}  // namespace

// An absent value orders below any present one, and two absent values are equivalent.
std::partial_ordering optional_decimal_cmp(const OptDecimal& a, const OptDecimal& b) noexcept {
  if (!a || !b) return a.has_value() <=> b.has_value();
  return *a <=> *b;
}

bool channel_info_equal(const ChannelInfo& a, const ChannelInfo& b) { return a == b; }

std::expected<std::int64_t, std::string> parse_optional_number(std::string_view text) {
  std::string_view s = text;
  // Both forms of "no value" read as 0, so the caller cannot tell them from a sent zero.
  if (s.empty() || s == "--") return 0;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    // A sign alone is an error, unlike the empty text. "--5" fails too: its first dash is taken as
    // the sign and the second is not a digit.
    if (s.empty()) return std::unexpected(std::string(kInvalidDigit));
  }
  // Accumulate toward the sign so that INT64_MIN reads.
  std::int64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
    const int digit = c - '0';
    // "-12" runs 0, -1, -12. The builtins report overflow instead of running into undefined signed
    // arithmetic, and a failed multiplication skips the digit step.
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
      return std::unexpected(std::string(negative ? kNegOverflow : kPosOverflow));
    }
  }
  return value;
}

// The group is fixed, so `data` must belong to the overnight session; any other session's data
// would be reported under the wrong group.
void merge_price_fields(const OvernightPrice& price, QuoteData& data, StockChanges& changes) {
  MC_MERGE(g::over_night, data, last_done, price.last_done);
  MC_MERGE(g::over_night, data, high, price.high);
  MC_MERGE(g::over_night, data, low, price.low);
  MC_MERGE(g::over_night, data, prev_close, price.prev_close);
  MC_MERGE(g::over_night, data, amount, price.amount);
  MC_MERGE(g::over_night, data, balance, price.balance);
  MC_MERGE(g::over_night, data, timestamp, price.timestamp);
}

StockChanges merge_stock_fields(StockFieldsRow&& row, Stock& stock) {
  StockChanges changes;
  changes.reserve(kChangesRoom);
  StockData& sd = stock.stock_data;
  // The status sits in the optional `fields`, so it needs its own test here to come first in the
  // change list.
  if (row.fields) MC_MERGE(g::trade_status, stock, trade_status, row.fields->trade_status);
  MC_MERGE(g::stock_data, sd, latency, row.latency);
  MC_MERGE(g::stock_data, sd, sub_market, std::move(row.sub_market));
  MC_MERGE(g::stock_data, sd, tags, std::move(row.tags));
  MC_MERGE(g::stock_data, sd, amount_precision, row.amount_precision);
  MC_MERGE(g::stock_data, sd, support_overnight, row.support_overnight);
  // A row without `fields` still delivers the columns above; everything from here on reads from
  // `f`.
  if (!row.fields) return changes;
  StockFields& f = *row.fields;
  MC_MERGE(g::stock_data, sd, year_high, f.year_high);
  MC_MERGE(g::stock_data, sd, year_low, f.year_low);
  MC_MERGE(g::stock_data, sd, limit_up, std::move(f.limit_up));
  MC_MERGE(g::stock_data, sd, limit_down, std::move(f.limit_down));
  MC_MERGE(g::stock_data, sd, depth_rate, std::move(f.depth_rate));
  MC_MERGE(g::stock_data, sd, lowest, std::move(f.lowest));
  MC_MERGE(g::stock_data, sd, highest, std::move(f.highest));
  MC_MERGE(g::stock_data, sd, prev_year_close, f.prev_year_close);
  MC_MERGE(g::stock_data, sd, one_week_prev_close, f.one_week_prev_close);
  MC_MERGE(g::stock_data, sd, one_month_prev_close, f.one_month_prev_close);
  MC_MERGE(g::stock_data, sd, six_month_prev_close, f.six_month_prev_close);
  MC_MERGE(g::stock_data, sd, one_year_prev_close, f.one_year_prev_close);
  MC_MERGE(g::stock_data, sd, three_year_prev_close, f.three_year_prev_close);
  MC_MERGE(g::stock_data, sd, ipo_price, std::move(f.ipo_price));
  MC_MERGE(g::stock_data, sd, unit, f.unit);
  MC_MERGE(g::stock_data, sd, ah_premium, std::move(f.ah_premium));
  MC_MERGE(g::stock_data, sd, eps, f.eps);
  MC_MERGE(g::stock_data, sd, eps_ttm, f.eps_ttm);
  MC_MERGE(g::stock_data, sd, eps_forecast, f.eps_forecast);
  MC_MERGE(g::stock_data, sd, total_shares, Decimal(f.total_shares));
  MC_MERGE(g::stock_data, sd, circulating_shares, Decimal(f.circulating_shares));
  MC_MERGE(g::stock_data, sd, dps, std::move(f.dps));
  MC_MERGE(g::stock_data, sd, bps, f.bps);
  MC_MERGE(g::stock_data, sd, dps_rate, f.dps_rate);
  MC_MERGE(g::stock_data, sd, hk_shares, Decimal(f.hk_shares));
  MC_MERGE(g::stock_data, sd, stock_template, f.stock_template);
  MC_MERGE(g::stock_data, sd, ten_day_prev_close, f.ten_day_prev_close);
  MC_MERGE(g::stock_data, sd, five_minutes_rise, std::move(f.five_minutes_rise));
  MC_MERGE(g::stock_data, sd, industry_counter_id, f.industry_counter_id);
  MC_MERGE(g::stock_data, sd, industry_name, std::move(f.industry_name));
  MC_MERGE(g::stock_data, sd, stock_name, std::move(f.stock_name));
  MC_MERGE(g::stock_data, sd, twenty_day_prev_close, f.twenty_day_prev_close);
  MC_MERGE(g::stock_data, sd, market_cap, f.market_cap);
  MC_MERGE(g::stock_data, sd, currency, std::move(f.currency));
  MC_MERGE(g::stock_data, sd, close, std::move(f.close));
  // The two factors arrive as a pair; when it is absent the stored ones stay.
  if (f.period_backward_adj_factor) {
    MC_MERGE(g::stock_data, sd, factor_a, OptDecimal(f.period_backward_adj_factor->factor_a));
    MC_MERGE(g::stock_data, sd, factor_b, OptDecimal(f.period_backward_adj_factor->factor_b));
  }
  Quoting& t = stock.trading;
  // Sequence 0 passes the staleness test and also resets the stored sequence to 0, so the next
  // push with a positive number is accepted whatever came before. The depths below are handled
  // alike.
  merge_brokers(t, as_span(f.bid_brokers), as_span(f.ask_brokers), 0);
  // Reported without a comparison, even when both sides came empty.
  push_changed_field(changes, g::trading, "brokers");
  merge_depths(t, as_span(f.bid_depths), as_span(f.ask_depths), 0);
  push_changed_field(changes, g::trading, "depths");
  QuoteData& td = t.data;
  MC_MERGE(g::trading, td, last_done, f.last_done);
  MC_MERGE(g::trading, td, open, std::move(f.open));
  MC_MERGE(g::trading, td, prev_close, f.prev_close);
  MC_MERGE(g::trading, td, high, f.high);
  MC_MERGE(g::trading, td, low, f.low);
  MC_MERGE(g::trading, td, timestamp, f.timestamp);
  MC_MERGE(g::trading, td, amount, f.amount);
  MC_MERGE(g::trading, td, balance, f.balance);
  MC_MERGE(g::trading, td, last_done_time, f.last_done_time);
  MC_MERGE(g::trading, td, volume_rate, f.volume_rate);
  MC_MERGE(g::trading, td, inflow, f.inflow);
  MC_MERGE(g::trading, td, rise, f.rise);
  MC_MERGE(g::trading, td, fall, f.fall);
  MC_MERGE(g::trading, td, flatline, f.flatline);
  MC_MERGE(g::trading, td, sub_status, f.sub_status);
  // Runs last, when texts such as `open` may already have been moved out of `f`, so it must not
  // depend on them.
  merge_extended_hours(f, stock, changes);
  return changes;
}

StockChanges merge_option_fields(OptionFieldsRow&& row, Stock& stock) {
  StockChanges changes;
  changes.reserve(kChangesRoom);
  StockData& sd = stock.stock_data;
  if (row.fields) MC_MERGE(g::trade_status, stock, trade_status, row.fields->trade_status);
  MC_MERGE(g::stock_data, sd, sub_market, std::move(row.sub_market));
  MC_MERGE(g::stock_data, sd, tags, std::move(row.tags));
  if (!row.fields) return changes;
  OptionFields& f = *row.fields;
  MC_MERGE(g::stock_data, sd, stock_template, f.stock_template);
  merge_depths(stock.trading, as_span(f.bid_depths), as_span(f.ask_depths), 0);
  push_changed_field(changes, g::trading, "depths");
  QuoteData& td = stock.trading.data;
  MC_MERGE(g::trading, td, last_done, f.last_done);
  MC_MERGE(g::trading, td, open, std::move(f.open));
  MC_MERGE(g::trading, td, prev_close, f.prev_close);
  MC_MERGE(g::trading, td, high, f.high);
  MC_MERGE(g::trading, td, low, f.low);
  MC_MERGE(g::trading, td, timestamp, f.timestamp);
  MC_MERGE(g::trading, td, amount, f.amount);
  MC_MERGE(g::trading, td, balance, f.balance);
  // Without an option record these fields are dropped, while the session values merged above still
  // count.
  if (OptionData* o = option_data(stock)) {
    MC_MERGE(g::option_data, *o, underlying_counter_id, f.underlying_counter_id);
    MC_MERGE(g::option_data, *o, dividend_to_expire, f.dividend_to_expire);
    MC_MERGE(g::option_data, *o, day_to_expire, f.day_to_expire);
    MC_MERGE(g::option_data, *o, strike_price, f.strike_price);
    MC_MERGE(g::option_data, *o, expire_date, std::move(f.expire_date));
    MC_MERGE(g::option_data, *o, open_interest, f.open_interest);
    MC_MERGE(g::option_data, *o, contract_multiplier, std::move(f.contract_multiplier));
    MC_MERGE(g::option_data, *o, contract_type, std::move(f.contract_type));
    MC_MERGE(g::option_data, *o, contract_size, std::move(f.contract_size));
    MC_MERGE(g::option_data, *o, implied_volatility, f.implied_volatility);
    MC_MERGE(g::option_data, *o, direction, std::move(f.direction));
  }
  return changes;
}

bool merge_depths(Quoting& session, std::span<const Depth> bids, std::span<const Depth> asks, std::int64_t sequence) {
  // Only a lower sequence is stale: with 9 stored, 7 is refused and another 9 is merged. The
  // result tells the caller whether the rows were taken.
  if (sequence != 0 && sequence < session.depths_sequence) return false;
  session.depths_sequence = sequence;
  merge_side(session.ask_depths, asks, depth_less);
  merge_side(session.bid_depths, bids, depth_less);
  return true;
}

bool merge_depths(SharedPart<Quoting>& session, std::span<const Depth> bids, std::span<const Depth> asks,
                  std::int64_t sequence) {
  // Answers from the read-only view. Calling `edit` first would create a block for an empty
  // session or clone a shared one although nothing changes.
  if (bids.empty() && asks.empty() && session->depths_sequence == sequence) return true;
  // The inner merge tests this again; doing it here keeps a stale push from cloning the session.
  if (sequence != 0 && sequence < session->depths_sequence) return false;
  return merge_depths(session.edit(), bids, asks, sequence);
}

bool merge_brokers(Quoting& session, std::span<const BrokerDepth> bids, std::span<const BrokerDepth> asks,
                   std::int64_t sequence) {
  // Brokers have their own sequence, so a newer depth push does not make a broker push stale.
  if (sequence != 0 && sequence < session.brokers_sequence) return false;
  session.brokers_sequence = sequence;
  merge_side(session.ask_brokers, asks, broker_less);
  merge_side(session.bid_brokers, bids, broker_less);
  return true;
}

void append_trades_keep_latest(SharedRows<Trade>& trades, std::span<const Trade> rows) {
  // The new rows alone fill the limit, so the stored ones all go and the last `kMaxTrades` rows
  // are kept: of 1200 new rows with a limit of 1000, the first 200 are skipped.
  if (rows.size() >= kMaxTrades) {
    trades = SharedRows<Trade>(std::vector<Trade>(rows.end() - static_cast<std::ptrdiff_t>(kMaxTrades), rows.end()));
    return;
  }
  if (rows.empty()) return;
  // Built fresh from the kept stored rows and the new ones: each row is copied once.
  const std::size_t total = trades.size() + rows.size();
  // With a limit of 1000, 900 stored and 300 new rows make 1200, so the 200 oldest go and 700 stay
  // ahead of the 300. As fewer than `kMaxTrades` rows are new here, `dropped` is never more than
  // the stored count.
  const std::size_t dropped = total > kMaxTrades ? total - kMaxTrades : 0;
  std::vector<Trade> kept;
  kept.reserve(total - dropped);
  kept.insert(kept.end(), trades.begin() + dropped, trades.end());
  kept.insert(kept.end(), rows.begin(), rows.end());
  trades = SharedRows<Trade>(std::move(kept));
}

StockChanges merge_trades_by_session(std::span<const Trade> rows, Stock& stock) {
  std::uint8_t group = g::trading;
  // The session follows the stock's current status, so a new status has to be merged before its
  // trades. States not listed, such as 105, go to trading.
  switch (stock.trade_status) {
    case 201:
    case 203:
    case 206:
      group = g::pre_post;
      break;
    case 207:
      group = g::over_night;
      break;
    default:
      break;
  }
  // Without rows no session is opened for changing, so an unfilled one stays without a block; the
  // "trades" entry is returned all the same.
  if (!rows.empty()) {
    Quoting& session = group == g::pre_post     ? stock.pre_post.edit()
                       : group == g::over_night ? stock.over_night.edit()
                                                : stock.trading;
    append_trades_keep_latest(session.trades, rows);
  }
  return {StockChange{group, "trades"}};
}


}  // namespace engine::components::stock
