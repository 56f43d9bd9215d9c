// Field merges into a `Stock` copy: the comparison rules every merge shares, the list-row merges,
// the overnight prices, the book and broker side merges and the trade list append.
//
// A merge writes a field only when the new value differs from the stored one by the field's rule
// and then appends {group, field name} to the change list, in the order it meets the fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <compare>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "engine/components/stock/merge_inputs.h"
#include "engine/components/stock/stock_record.h"

namespace engine::components::stock {

// Writes `value` into `stored` and records {group, name} when the two differ. Decimals compare by
// value, optionals by presence first, texts by bytes, lists by position, the channel map by
// entries: the records' operators give exactly these rules.
template <class T, class U>
void merge_field(StockChanges& changes, std::uint8_t group, std::string_view name, T& stored, U&& value) {
  if (!(stored == value)) {
    stored = std::forward<U>(value);
    changes.push_back(StockChange{group, name});
  }
}

// Room for the changes of one row or answer, reserved by the table merges: the side lists are always
// named, and a refresh changes a handful of fields, so the list is allocated once.
inline constexpr std::size_t kChangesRoom = 12;

// `merge_field` named after the stored member, for merges written as tables.
#define MC_MERGE(group, record, member, value) \
  ::engine::components::stock::merge_field(changes, group, #member, (record).member, value)

// Absent orders before every present value; present values order by numeric value.
std::partial_ordering optional_decimal_cmp(const OptDecimal& a, const OptDecimal& b) noexcept;
inline bool value_gt(const OptDecimal& a, const OptDecimal& b) noexcept { return optional_decimal_cmp(a, b) > 0; }
inline bool value_lt(const OptDecimal& a, const OptDecimal& b) noexcept { return optional_decimal_cmp(a, b) < 0; }

// The channel map rule: same size and every key of `a` in `b` with an equal item.
bool channel_info_equal(const ChannelInfo& a, const ChannelInfo& b);

// The integer parse's error texts.
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kPosOverflow = "number too large to fit in target type";
inline constexpr std::string_view kNegOverflow = "number too small to fit in target type";

// Counts sent as text: "" and "--" give 0; otherwise an optional sign and decimal digits only.
std::expected<std::int64_t, std::string> parse_optional_number(std::string_view text);

// The list rows' merges, which take the row's texts and lists over.
StockChanges merge_stock_fields(StockFieldsRow&& row, Stock& stock);
StockChanges merge_option_fields(OptionFieldsRow&& row, Stock& stock);
void merge_price_fields(const OvernightPrice& price, QuoteData& data, StockChanges& changes);

// The pre/post-market and overnight prices that list rows and details carry under the same names.
// The pre/post-market session is only given a block of its own when one of them changes it.
template <class Fields>
void merge_extended_hours(const Fields& f, Stock& stock, StockChanges& changes) {
  const QuoteData& seen = stock.pre_post->data;
  if (!(seen.last_done == f.market_price && seen.timestamp == f.market_timestamp && seen.amount == f.market_amount &&
        seen.balance == f.market_balance && seen.high == f.market_high && seen.low == f.market_low &&
        seen.prev_close == f.pretrade_close)) {
    QuoteData& pd = stock.pre_post.edit().data;
    const std::uint8_t group = change_group::pre_post;
    merge_field(changes, group, "last_done", pd.last_done, f.market_price);
    merge_field(changes, group, "timestamp", pd.timestamp, f.market_timestamp);
    merge_field(changes, group, "amount", pd.amount, f.market_amount);
    merge_field(changes, group, "balance", pd.balance, f.market_balance);
    merge_field(changes, group, "high", pd.high, f.market_high);
    merge_field(changes, group, "low", pd.low, f.market_low);
    merge_field(changes, group, "prev_close", pd.prev_close, f.pretrade_close);
  }
  if (f.overnight_price) merge_price_fields(*f.overnight_price, stock.over_night.edit().data, changes);
}

// Book and broker sides: accepted when `sequence` is 0 or not below the stored one (the stored
// sequence then becomes `sequence`); rows replace the stored row of their level or are inserted
// in level order (levels compare unsigned for depths, signed for brokers); nothing is removed.
// The result equals inserting the rows one at a time (the last row of a level wins) in
// O(n log n). Ask rows merge before bid rows.
bool merge_depths(Quoting& session, std::span<const Depth> bids, std::span<const Depth> asks, std::int64_t sequence);
// The same for a shared session, which is changed (and given a block) only when the merge changes it.
bool merge_depths(SharedPart<Quoting>& session, std::span<const Depth> bids, std::span<const Depth> asks,
                  std::int64_t sequence);
bool merge_brokers(Quoting& session, std::span<const BrokerDepth> bids, std::span<const BrokerDepth> asks,
                   std::int64_t sequence);

// Appends the rows and keeps only the newest `kMaxTrades`; copies no more than that many rows.
void append_trades_keep_latest(SharedRows<Trade>& trades, std::span<const Trade> rows);

// Appends the rows to the session the stock's state picks (201, 203, 206 pre/post; 207
// overnight; else regular) and returns [{group, "trades"}].
StockChanges merge_trades_by_session(std::span<const Trade> rows, Stock& stock);

}  // namespace engine::components::stock
