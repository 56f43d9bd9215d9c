// `Stock`: everything the engine knows about one security: trading state, static and reference
// data, option or warrant terms, and three session quotes (regular, US pre/post-market, US
// overnight), each with its book, broker queues and recent trades.
//
// The store keeps one shared `Stock` per counter that never changes while a reader holds it; an
// update copies the record (`stock_snapshot`), changes the copy field by field, swaps it in and
// reports every changed field as a `StockChange`. The records behave as plain values: the row
// lists and the seldom filled parts are shared between copies and copied when a copy changes them
// (`SharedRows`, `SharedPart`), so a copy is small and never shows a change made to another.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/components/stock/counter.h"
#include "engine/components/stock/price_records.h"
#include "engine/components/stock/shared_rows.h"
#include "engine/util/decimal.h"

namespace engine::components::stock {

using util::Decimal;
using OptDecimal = std::optional<Decimal>;

// The paired depositary receipt and its conversion rate.
struct NewAdrRate {
  Counter counter_id;
  std::string rate;
  friend bool operator==(const NewAdrRate&, const NewAdrRate&) = default;
};

// An optional member that few records have: absent it costs one handle, present it is one shared,
// never-changed value (so copies of a record share it). Compares and assigns like the optional.
template <class T>
class SharedOptional {
 public:
  SharedOptional() = default;
  SharedOptional(std::optional<T> value)  // NOLINT: implicit, reads as the optional
      : value_(value ? std::make_shared<const T>(std::move(*value)) : nullptr) {}
  SharedOptional& operator=(std::optional<T> value) {
    value_ = value ? std::make_shared<const T>(std::move(*value)) : nullptr;
    return *this;
  }

  explicit operator bool() const noexcept { return value_ != nullptr; }
  bool has_value() const noexcept { return value_ != nullptr; }
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const SharedOptional& a, const SharedOptional& b) noexcept {
    return a.value_ == b.value_ || (a.value_ && b.value_ && *a.value_ == *b.value_);
  }
  friend bool operator==(const SharedOptional& a, const std::optional<T>& b) noexcept {
    return a.value_ ? b && *a.value_ == *b : !b;
  }

 private:
  std::shared_ptr<const T> value_;
};

// Trading permissions of one trading channel.
struct ChannelItem {
  std::int32_t tradeable = 0;
  bool margin = false;
  std::int32_t restricted = 0;
  std::string sip_status;
  friend bool operator==(const ChannelItem&, const ChannelItem&) = default;
};

// The channel map has no order of its own; equality is by entries.
using ChannelInfo = std::unordered_map<std::string, ChannelItem>;

// Static, reference and day data; the member order is the order of the JSON form.
struct StockData {
  OptDecimal year_high;
  OptDecimal year_low;
  std::string limit_up;
  std::string limit_down;
  SharedOptional<NewAhPremium> ah_premium;
  std::string depth_rate;
  std::string lowest;
  std::string highest;
  OptDecimal prev_year_close;
  std::uint32_t unit = 0;
  std::int32_t stock_template = 0;
  OptDecimal factor_a;
  OptDecimal factor_b;
  OptDecimal ten_day_prev_close;
  std::string five_minutes_rise;
  bool latency = false;
  std::string sub_market;
  std::vector<std::string> tags;
  OptDecimal eps;
  OptDecimal eps_ttm;
  OptDecimal eps_forecast;
  Decimal total_shares;
  Decimal circulating_shares;
  std::string dps;
  OptDecimal bps;
  OptDecimal dps_rate;
  Decimal hk_shares;
  Counter industry_counter_id;
  std::string industry_name;
  std::string stock_name;
  OptDecimal twenty_day_prev_close;
  OptDecimal market_cap;
  std::string currency;
  std::string dividend_yield;
  std::vector<std::string> available_levels;
  std::string exchange;
  OptDecimal one_week_prev_close;
  OptDecimal one_month_prev_close;
  OptDecimal six_month_prev_close;
  OptDecimal one_year_prev_close;
  OptDecimal three_year_prev_close;
  std::string ipo_price;
  std::int32_t cnconnect_neue = 0;
  bool short_sell = false;
  std::string ticker_size;
  ChannelInfo channel_info;
  std::string base_large_balance;
  std::int64_t first_kline_timestamp = 0;
  std::vector<std::string> stock_derivatives;
  SharedOptional<NewAdrRate> adr_rate;
  std::string close;
  std::int32_t upgrade = 0;
  std::int32_t show_kline_type = 0;
  std::int32_t constituent_stock = 0;
  std::int32_t amount_precision = 0;
  bool support_overnight = false;
};

struct OptionData {
  std::int64_t day_to_expire = 0;
  OptDecimal strike_price;
  std::string expire_date;
  Decimal open_interest;
  std::string contract_multiplier;
  std::string contract_type;
  std::string contract_size;
  OptDecimal implied_volatility;
  std::string direction;
  std::optional<Counter> underlying_counter_id;
  OptDecimal historical_volatility;
  OptDecimal dividend_to_expire;
  std::uint64_t bid_volume = 0;
  OptDecimal bid_price;
  std::uint64_t ask_volume = 0;
  OptDecimal ask_price;
};

struct WarrantData {
  std::int64_t day_to_expire = 0;
  OptDecimal strike_price;
  std::string expire_date;
  std::optional<Counter> underlying_counter_id;
  OptDecimal implied_volatility;
  OptDecimal dividend_to_expire;
  std::string last_trade_date;
  std::int64_t min_trading_unit = 0;
  OptDecimal outstanding_ratio;
  Decimal outstanding_qty;
  OptDecimal conversion_ratio;
  std::string category;
  OptDecimal strike_price_ceiling;
  OptDecimal strike_price_floor;
  OptDecimal call_price;
};

// Derivative terms: none ("underlying"), option or warrant.
using ExtraData = std::variant<std::monostate, OptionData, WarrantData>;

// A short text of a book row (a price): up to 15 bytes inside the value, a longer one in a block
// of its own. Sixteen bytes where a `std::string` takes thirty-two, for the rows a record keeps.
class RowText {
 public:
  RowText() noexcept { bytes_[kTag] = 0; }
  RowText(std::string_view text) { assign(text); }      // NOLINT: implicit, a text reads as itself
  RowText(const std::string& text) { assign(text); }    // NOLINT
  RowText(const char* text) { assign(text); }           // NOLINT
  RowText(const RowText& other) { assign(other.view()); }
  RowText(RowText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.bytes_[kTag] = 0;
  }
  RowText& operator=(const RowText& other) {
    if (this != &other) {
      RowText copy(other);
      swap(copy);
    }
    return *this;
  }
  RowText& operator=(RowText&& other) noexcept {
    swap(other);
    return *this;
  }
  ~RowText() {
    if (on_heap()) delete[] heap_data();
  }

  std::string_view view() const noexcept {
    return on_heap() ? std::string_view(heap_data(), heap_size()) : std::string_view(bytes_, bytes_[kTag]);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  explicit operator std::string() const { return std::string(view()); }
  bool empty() const noexcept { return view().empty(); }

  friend bool operator==(const RowText& a, const RowText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const RowText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const RowText& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const RowText& a, const std::string& b) noexcept { return a.view() == b; }

 private:
  static constexpr std::size_t kTag = 15;     // the inline length, or kHeap
  static constexpr char kHeap = static_cast<char>(0x7f);

  bool on_heap() const noexcept { return bytes_[kTag] == kHeap; }
  const char* heap_data() const noexcept {
    const char* p = nullptr;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::uint32_t heap_size() const noexcept {
    std::uint32_t n = 0;
    std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
    return n;
  }
  void assign(std::string_view text) {
    if (text.size() < kTag) {
      std::memcpy(bytes_, text.data(), text.size());
      bytes_[kTag] = static_cast<char>(text.size());
      return;
    }
    char* block = new char[text.size()];
    std::memcpy(block, text.data(), text.size());
    const auto n = static_cast<std::uint32_t>(text.size());
    std::memcpy(bytes_, &block, sizeof block);
    std::memcpy(bytes_ + sizeof(char*), &n, sizeof n);
    bytes_[kTag] = kHeap;
  }
  void swap(RowText& other) noexcept {
    char t[sizeof bytes_];
    std::memcpy(t, bytes_, sizeof bytes_);
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memcpy(other.bytes_, t, sizeof bytes_);
  }

  alignas(8) char bytes_[16];
};

// One price level of the book, as the gateway sent it.
struct Depth {
  std::uint32_t price_level = 0;
  std::uint64_t count = 0;
  std::uint64_t volume = 0;
  RowText price;
  friend bool operator==(const Depth&, const Depth&) = default;
};

// The broker ids of one price level, packed into one text: each id after its length (seven bits
// a byte, lowest first, the top bit set on every byte but the last). A level's few short ids then
// fit inside the text itself, where a list of texts took a block for the list and often one per id.
class BrokerIds {
 public:
  BrokerIds() = default;
  BrokerIds(const std::vector<std::string>& ids) { for (const auto& id : ids) append(id); }  // NOLINT: a list reads as its ids
  BrokerIds(std::initializer_list<std::string_view> ids) { for (auto id : ids) append(id); }
  template <class It>
  BrokerIds(It first, It last) {
    for (; first != last; ++first) append(*first);
  }

  void append(std::string_view id) {
    for (std::size_t n = id.size(); ; n >>= 7) {
      const auto low = static_cast<unsigned char>(n & 0x7f);
      if (n < 0x80) {
        packed_.push_back(static_cast<char>(low));
        break;
      }
      packed_.push_back(static_cast<char>(low | 0x80));
    }
    packed_.append(id);
  }

  // Calls `f` with each id in order.
  template <class F>
  void for_each(F&& f) const {
    std::size_t at = 0;
    while (at < packed_.size()) {
      std::size_t n = 0;
      for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(packed_[at++]);
        n |= static_cast<std::size_t>(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
      }
      f(std::string_view(packed_).substr(at, n));
      at += n;
    }
  }
  std::vector<std::string> to_vector() const {
    std::vector<std::string> out;
    for_each([&](std::string_view id) { out.emplace_back(id); });
    return out;
  }
  bool empty() const noexcept { return packed_.empty(); }

  friend bool operator==(const BrokerIds&, const BrokerIds&) = default;
  friend bool operator==(const BrokerIds& a, const std::vector<std::string>& b) { return a.to_vector() == b; }

 private:
  std::string packed_;
};

// The broker queue of one price level, as the gateway sent it.
struct BrokerDepth {
  std::int32_t price_level = 0;
  BrokerIds brokers;
  friend bool operator==(const BrokerDepth&, const BrokerDepth&) = default;
};

struct Trade {
  std::int64_t sequence_id = 0;
  std::int32_t exchange_id = 0;
  std::string price;
  std::uint64_t amount = 0;
  std::int64_t timestamp = 0;
  std::int32_t direction = 0;
  std::string trade_type;
  std::int32_t trade_session = 0;
  friend bool operator==(const Trade&, const Trade&) = default;
};

// A session's prices and counts.
struct QuoteData {
  OptDecimal last_done;
  std::int64_t last_done_time = 0;
  std::int32_t sub_status = 0;
  std::int64_t timestamp = 0;
  std::int64_t sequence = 0;
  std::uint64_t amount = 0;
  OptDecimal balance;
  std::int64_t rise = 0;
  std::int64_t fall = 0;
  std::int64_t flatline = 0;
  OptDecimal inflow;
  OptDecimal avg_price;
  OptDecimal prev_close;
  std::string open;
  OptDecimal high;
  OptDecimal low;
  bool update_kline = false;
  OptDecimal volume_rate;
};

// One session's quote. Depth and broker sides are ascending by price level; trades oldest first,
// at most `kMaxTrades` of them. The row lists are shared with the record's earlier versions until
// a merge changes them.
struct Quoting {
  QuoteData data;
  SharedRows<BrokerDepth> bid_brokers;
  SharedRows<BrokerDepth> ask_brokers;
  std::int64_t brokers_sequence = 0;
  SharedRows<Depth> ask_depths;
  SharedRows<Depth> bid_depths;
  std::int64_t depths_sequence = 0;
  SharedRows<Trade> trades;
};

inline constexpr std::size_t kMaxTrades = 1000;

// The derivative terms and the two US extended sessions are shared parts: most records have no
// terms and never see a pre/post-market or overnight quote, and then hold no block for them.
struct Stock {
  Counter counter;
  std::int32_t trade_status = -1;
  StockData stock_data;
  SharedPart<ExtraData> extra_data;
  Quoting trading;
  SharedPart<Quoting> pre_post;
  SharedPart<Quoting> over_night;
};

// Change groups.
namespace change_group {
inline constexpr std::uint8_t released = 0;
inline constexpr std::uint8_t created = 1;
inline constexpr std::uint8_t trade_status = 2;
inline constexpr std::uint8_t stock_data = 3;
inline constexpr std::uint8_t option_data = 4;
inline constexpr std::uint8_t trading = 5;
inline constexpr std::uint8_t pre_post = 6;
inline constexpr std::uint8_t over_night = 7;
}  // namespace change_group

// One changed field: its group and a field name of static lifetime.
struct StockChange {
  std::uint8_t group = 0;
  std::string_view field;
  friend bool operator==(const StockChange&, const StockChange&) = default;
};

using StockChanges = std::vector<StockChange>;

// A new record: option terms for product "OP", warrant terms for "WT" (exact, upper case), none
// otherwise; trade status -1, everything else empty, zero or absent.
Stock new_stock_record(const Counter& counter);
// A copy; changing it never shows in the original (row lists are copied when first changed).
Stock stock_snapshot(const Stock& stock);
inline void push_changed_field(StockChanges& changes, std::uint8_t group, std::string_view field) {
  changes.push_back(StockChange{group, field});
}

// The intrinsic value of an option at `price`: none when the price or the strike is absent, or
// when the difference leaves the decimal range; a call when `direction` holds "C", else a put;
// never below zero (a zero at the result's scale).
OptDecimal option_intrinsic_value(const OptionData& option, const OptDecimal& price);

// The terms for changing, when the record has terms of that kind.
inline OptionData* option_data(Stock& stock) {
  return std::holds_alternative<OptionData>(*stock.extra_data) ? &std::get<OptionData>(stock.extra_data.edit()) : nullptr;
}
inline WarrantData* warrant_data(Stock& stock) {
  return std::holds_alternative<WarrantData>(*stock.extra_data) ? &std::get<WarrantData>(stock.extra_data.edit())
                                                                 : nullptr;
}

}  // namespace engine::components::stock
