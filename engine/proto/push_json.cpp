/*
 * Turns decoded quote messages into JSON along two paths. One builds a json::Value document from
 * small row functions, which array_of runs over the repeated fields; the other writes compact text
 * straight into the caller's string. There FlatText serves the price messages, skipping members at
 * their default and quoting 64-bit integers, while ListText serves depth, brokers and trades,
 * writing zeros and empty texts too and leaving integers bare. Both hold raw pointers into the
 * string and need take() as the last call. Depth, brokers and trades exist on both paths, so a key
 * changed in one must change in the other.
 */
#include "engine/proto/push_json.h"

#include <charconv>
#include <cstring>
#include <cstdint>
#include <string>
#include <type_traits>

#include "engine/proto/messages_impl.h"
#include "engine/util/json/write.h"

namespace engine::proto {

namespace json = util::json;

namespace {

json::Value text(const std::string& s) { return json::Value(s); }
// The overloads follow the integer types that the accessors return, so the sign comes from the
// field itself: a uint64 of 18446744073709551615 keeps its digits instead of turning into -1.
json::Value num(std::int64_t i) { return json::Value::integer(i); }
json::Value num(std::uint64_t u) { return json::Value(u); }
json::Value num(std::int32_t i) { return json::Value::integer(i); }
json::Value num(std::uint32_t u) { return json::Value(static_cast<std::uint64_t>(u)); }

// Applies `row` to the elements in the order of the repeated field; no elements give an empty
// array, not a missing member.
template <typename Rows, typename Row>
json::Array array_of(const Rows& rows, Row&& row) {
  json::Array out;
  // size() of a protobuf repeated field is a signed int, hence the cast.
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (const auto& r : rows) out.emplace_back(row(r));
  return out;
}

// The key order is part of the output: depth_rows writes the same four keys in the same order as
// literals, and the two texts must match.
json::Value depth_row(const quote::Depth& d) {
  return json::Object{
      {"price_level", num(d.price_level())},
      {"count", num(d.count())},
      {"volume", num(d.volume())},
      {"price", text(d.price())},
  };
}

// An empty id is kept as an empty text, so the array has as many entries as the message has ids.
// broker_rows is the direct counterpart.
json::Value broker_row(const quote::BrokerDepth& b) {
  return json::Object{
      {"price_level", num(b.price_level())},
      {"brokers", array_of(b.brokers(), [](const std::string& id) { return text(id); })},
  };
}

// The push's order book and the order-book answer have sides of the same shape, as messages of
// their own.
template <typename Detail>
json::Value order_detail(const Detail& d) {
  return json::Object{{"id", num(d.id())}, {"volume", num(d.volume())}, {"mp_id", num(d.mp_id())}};
}

template <typename Item>
json::Value order_item(const Item& item) {
  // The generic lambda lets order_detail deduce the detail class from the item, so neither
  // message's nested type has to be named here.
  return json::Object{
      {"price_level", num(item.price_level())},
      {"price", text(item.price())},
      {"volume", num(item.volume())},
      {"details", array_of(item.details(), [](const auto& d) { return order_detail(d); })},
  };
}

json::Value sub_market_time(const quote::QuoteMarketTime::SubMarketTime& t) {
  return json::Object{
      {"sub_market", text(t.sub_market())},
      {"trade_status", num(t.trade_status())},
      {"timestamp", num(t.timestamp())},
      {"delay_trade_status", num(t.delay_trade_status())},
      {"delay_timestamp", num(t.delay_timestamp())},
      {"sub_status", num(t.sub_status())},
      {"delay_sub_status", num(t.delay_sub_status())},
  };
}

// Shares its keys and their order with the row lambda in quote_trades_json_text.
json::Value trade(const quote::QuoteTrade& t) {
  return json::Object{
      {"price", text(t.price())},
      {"amount", num(t.amount())},
      {"timestamp", num(t.timestamp())},
      {"direction", num(t.direction())},
      {"trade_type", text(t.trade_type())},
      {"sequence", num(t.sequence())},
      {"exchange_id", num(t.exchange_id())},
      {"trade_session", num(t.trade_session())},
  };
}

}  // namespace

// Appends to the object it is given, so the moment of the call decides where the member stands in
// the text.
void json_value_field_depths(json::Object& out, std::string_view key,
                             const google::protobuf::RepeatedPtrField<quote::Depth>& rows) {
  out.push_back({std::string(key), array_of(rows, depth_row)});
}

void json_value_field_brokers(json::Object& out, std::string_view key,
                              const google::protobuf::RepeatedPtrField<quote::BrokerDepth>& rows) {
  out.push_back({std::string(key), array_of(rows, broker_row)});
}

namespace {

// Takes a pointer so that an absent side can be told from an empty one: nullptr gives null, while
// an empty message gives a total_volume of 0 and an empty list of orders.
template <typename Side>
void side_to_json(json::Object& out, std::string_view key, const Side* side) {
  if (side == nullptr) {
    out.push_back({std::string(key), json::Value(nullptr)});
    return;
  }
  out.push_back({std::string(key), json::Object{
                                       {"total_volume", num(side->total_volume())},
                                       {"orders", array_of(side->orders(), [](const auto& i) { return order_item(i); })},
                                   }});
}

}  // namespace

void order_book_array_to_json(json::Object& out, std::string_view key, const quote::PushOrderBook::OrderBookArray* side) {
  side_to_json(out, key, side);
}

void order_book_array_to_json(json::Object& out, std::string_view key, const quote::OrderBookResponse::OrderBookArray* side) {
  side_to_json(out, key, side);
}

json::Value quote_market_time_to_json(const quote::QuoteMarketTime& push) {
  return json::Object{{"market_status", array_of(push.market_status(), sub_market_time)}};
}

// Appends member by member because json_value_field_depths adds to an existing object. The order
// of these calls is the order of the keys, and quote_depth_json_text repeats it.
json::Value quote_depth_to_json(const quote::QuoteDepth& push) {
  json::Object out;
  out.push_back({"counter_id", text(push.counter_id())});
  json_value_field_depths(out, "bid_depths", push.bid_depths());
  json_value_field_depths(out, "ask_depths", push.ask_depths());
  out.push_back({"timestamp", num(push.timestamp())});
  out.push_back({"sequence", num(push.sequence())});
  out.push_back({"quote_src", num(push.quote_src())});
  return out;
}

// Here sequence comes before the two lists, whereas the depth document has it after them.
json::Value broker_list_to_json(const quote::BrokerList& push) {
  json::Object out;
  out.push_back({"counter_id", text(push.counter_id())});
  out.push_back({"sequence", num(push.sequence())});
  json_value_field_brokers(out, "bid_brokers", push.bid_brokers());
  json_value_field_brokers(out, "ask_brokers", push.ask_brokers());
  return out;
}

json::Value quote_trades_to_json(const quote::QuoteTrades& push) {
  return json::Object{
      {"counter_id", text(push.counter_id())},
      {"trades", array_of(push.trades(), trade)},
      {"quote_src", num(push.quote_src())},
  };
}

json::Value push_order_book_to_json(const quote::PushOrderBook& push) {
  json::Object out;
  out.push_back({"counter_id", text(push.counter_id())});
  out.push_back({"sequence", num(push.sequence())});
  // asks() on a message without that side returns protobuf's default instance, which would print
  // as an empty side; the has_ check turns absence into nullptr and so into null.
  order_book_array_to_json(out, "asks", push.has_asks() ? &push.asks() : nullptr);
  order_book_array_to_json(out, "bids", push.has_bids() ? &push.bids() : nullptr);
  return out;
}

namespace {

// `value` quoted at `at` (room for it and its two quotes is made), copied a byte at a time with the
// escape check on the way; the end of what was written, or nullptr when `value` has a quote,
// backslash or control character and must be written as the writer escapes it instead.
[[gnu::always_inline]] inline char* plain_quoted(char* at, std::string_view value) {
  *at++ = '"';
  for (char c : value) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, count as
    // below 0x20 and send non-ASCII texts down the slow path. On nullptr the bytes copied so far
    // stay behind, but the caller has not moved its own pointer, so its escaped() writes over
    // them.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return nullptr;
    *at++ = c;
  }
  *at++ = '"';
  return at;
}

// One flat proto3 message as the printer writes it: a member per field that is not at its default.
// Keys are the schema's plain names, so they go in as they are; texts that need no escape too.
// The text is written straight into the caller's string (its storage reused), then cut to its
// length.
class FlatText {
 public:
  FlatText(std::string& out, std::size_t expected) : buffer_(out) {
    // A string already longer than `expected` keeps its length, so only a shorter one is extended.
    // Until take() runs, bytes of an earlier text may still stand past p_. `expected` must be at
    // least 1, as the opening brace is written without a room check.
    if (buffer_.size() < expected) buffer_.resize(expected);
    p_ = buffer_.data();
    end_ = p_ + buffer_.size();
    *p_++ = '{';
  }
  // Texts are short (prices, counters): copied a byte at a time with the escape check on the way.
  [[gnu::always_inline]] void text(std::string_view key, const std::string& value) {
    if (value.empty()) return;
    // Six covers the separating comma, the key's two quotes, the colon and the value's two quotes.
    // The value is counted unescaped; escaped() asks for its own room.
    room(key.size() + value.size() + 6);
    start(key);
    if (char* end = plain_quoted(p_, value)) {
      p_ = end;
    } else {
      escaped(value);
    }
  }
  [[gnu::always_inline]] void int32(std::string_view key, std::int32_t value) {
    if (value == 0) return;
    // Four bytes of punctuation and at most 11 characters, as in -2147483648, make 15 beside the
    // key, so 16 is enough.
    room(key.size() + 16);
    start(key);
    digits(value);
  }
  // 64-bit integers are strings in this JSON form.
  template <typename Int>
  [[gnu::always_inline]] void int64(std::string_view key, Int value) {
    if (value == 0) return;
    // Four bytes of punctuation, two quotes and at most 20 characters, as in -9223372036854775808
    // or 18446744073709551615, make 26 beside the key.
    room(key.size() + 28);
    start(key);
    *p_++ = '"';
    digits(value);
    *p_++ = '"';
  }
  [[gnu::always_inline]] void flag(std::string_view key, bool value) {
    if (!value) return;
    // Exactly enough: four bytes of punctuation and the four of `true`.
    room(key.size() + 8);
    start(key);
    put("true");
  }
  // Closes the object and must come last. The brace needs its own check because the members before
  // it may have filled the buffer to the end. The resize then drops the unused tail, and with it
  // whatever an earlier text left there. With no member written the result is {}.
  void take() {
    room(1);
    *p_++ = '}';
    buffer_.resize(static_cast<std::size_t>(p_ - buffer_.data()));
  }

 private:
  // At least `bytes` more, past what is written.
  [[gnu::always_inline]] void room(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - p_) < bytes) grow(bytes);
  }
  [[gnu::noinline]] void grow(std::size_t bytes) {
    // The resize may move the storage, so the offset is taken first and both pointers are rebuilt
    // from it. Doubling the total needed, not the old size, makes the request fit in one step:
    // with 900 bytes used and 3000 wanted the new size is 7800, which leaves 6900 free.
    const std::size_t used = static_cast<std::size_t>(p_ - buffer_.data());
    buffer_.resize(2 * (used + bytes));
    p_ = buffer_.data() + used;
    end_ = buffer_.data() + buffer_.size();
  }
  void put(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  // The separator, the quoted key and the colon (room for them is already made).
  [[gnu::always_inline]] void start(std::string_view key) {
    // Byte 0 is the opening brace, so a distance above 1 means that a member has been written.
    // Going by position keeps the commas right when the first fields are skipped as defaults.
    if (p_ - buffer_.data() > 1) *p_++ = ',';
    *p_++ = '"';
    put(key);
    *p_++ = '"';
    *p_++ = ':';
  }
  template <typename Int>
  void digits(Int value) {
    // to_chars writes no terminator, and its error code is not looked at, so the caller must have
    // made room for the longest value first.
    p_ = std::to_chars(p_, end_, value).ptr;
  }
  // A text with a quote, backslash or control character, written as the writer escapes it.
  [[gnu::noinline]] void escaped(std::string_view value) {
    // Escaped into a string of its own because the final length is not known beforehand. p_ still
    // stands just after the colon, and a reallocation in room() carries the key already written
    // along.
    std::string quoted;
    json::append_quoted(quoted, value);
    room(quoted.size());
    put(quoted);
  }

  std::string& buffer_;
  // The next byte to write. Both pointers go stale when the string is resized, so nothing but this
  // writer may touch the string before take().
  char* p_ = nullptr;
  char* end_ = nullptr;
};

// Room for every field's key and a short value: price texts, counters and numbers are short.
constexpr std::size_t expected_size(int fields) { return static_cast<std::size_t>(fields) * 32 + 16; }

}  // namespace

// Field-number order, as the schema lists them.
void quote_detail_json_text(const quote::QuoteDetail& m, std::string& out) {
  // 28 is the number of fields below, which gives 28 * 32 + 16 = 912 bytes to start with. It is an
  // estimate, not a limit, as each member checks its own room.
  FlatText o(out, expected_size(28));
  o.text("counter_id", m.counter_id());
  o.text("last_done", m.last_done());
  o.int32("trade_status", m.trade_status());
  o.text("market_price", m.market_price());
  o.int64("timestamp", m.timestamp());
  o.int64("sequence", m.sequence());
  o.text("pretrade_close", m.pretrade_close());
  o.int64("total_amount", m.total_amount());
  o.text("total_balance", m.total_balance());
  o.text("rise", m.rise());
  o.text("fall", m.fall());
  o.text("flatline", m.flatline());
  o.int32("sub_status", m.sub_status());
  o.text("open", m.open());
  o.text("high", m.high());
  o.text("low", m.low());
  o.int64("amount", m.amount());
  o.text("balance", m.balance());
  o.text("market_high", m.market_high());
  o.text("market_low", m.market_low());
  o.int64("market_amount", m.market_amount());
  o.text("market_balance", m.market_balance());
  o.text("inflow", m.inflow());
  o.text("avg_price", m.avg_price());
  o.flag("update_kline", m.update_kline());
  o.text("volume_rate", m.volume_rate());
  o.text("prev_close", m.prev_close());
  o.int32("quote_src", m.quote_src());
  o.take();
}

void quote_list_json_text(const quote::QuoteList& m, std::string& out) {
  // 16 fields, so 528 bytes up front. The members follow this message's own field order: inflow
  // comes right after sub_status here, but much later in the detail text.
  FlatText o(out, expected_size(16));
  o.text("counter_id", m.counter_id());
  o.text("last_done", m.last_done());
  o.int32("trade_status", m.trade_status());
  o.text("market_price", m.market_price());
  o.int64("timestamp", m.timestamp());
  o.int64("sequence", m.sequence());
  o.text("pretrade_close", m.pretrade_close());
  o.int64("total_amount", m.total_amount());
  o.text("total_balance", m.total_balance());
  o.text("rise", m.rise());
  o.text("fall", m.fall());
  o.text("flatline", m.flatline());
  o.int32("sub_status", m.sub_status());
  o.text("inflow", m.inflow());
  o.text("prev_close", m.prev_close());
  o.int32("quote_src", m.quote_src());
  o.take();
}

void quote_option_price_json_text(const quote::QuoteOptionPrice& m, std::string& out) {
  // 15 fields, so 496 bytes up front. The totals stand after amount and balance here, the other
  // way round from the detail text.
  FlatText o(out, expected_size(15));
  o.text("counter_id", m.counter_id());
  o.text("last_done", m.last_done());
  o.int32("trade_status", m.trade_status());
  o.int64("timestamp", m.timestamp());
  o.int64("sequence", m.sequence());
  o.text("open", m.open());
  o.text("high", m.high());
  o.text("low", m.low());
  o.int64("amount", m.amount());
  o.text("balance", m.balance());
  o.int64("total_amount", m.total_amount());
  o.text("total_balance", m.total_balance());
  o.int32("sub_status", m.sub_status());
  o.int64("open_interest", m.open_interest());
  o.text("implied_volatility", m.implied_volatility());
  o.take();
}

void quote_option_list_price_json_text(const quote::QuoteOptionListPrice& m, std::string& out) {
  // 17 fields, so 560 bytes up front. A field left at zero, such as a bid_volume of 0, is absent
  // from the text rather than written as "0".
  FlatText o(out, expected_size(17));
  o.text("counter_id", m.counter_id());
  o.text("last_done", m.last_done());
  o.int32("trade_status", m.trade_status());
  o.int64("timestamp", m.timestamp());
  o.int64("sequence", m.sequence());
  o.text("open", m.open());
  o.text("high", m.high());
  o.text("low", m.low());
  o.int64("total_amount", m.total_amount());
  o.text("total_balance", m.total_balance());
  o.int32("sub_status", m.sub_status());
  o.int64("bid_volume", m.bid_volume());
  o.text("bid_price", m.bid_price());
  o.int64("ask_volume", m.ask_volume());
  o.text("ask_price", m.ask_price());
  o.int64("open_interest", m.open_interest());
  o.text("implied_volatility", m.implied_volatility());
  o.take();
}

namespace {

// The compact text of the depth, broker and trades documents written in one pass: the keys and
// punctuation as literal pieces, integers with all their digits, texts quoted as the writer quotes
// them. The text goes into the caller's string (its storage reused), sized up front for the usual
// push, grown when a push is larger, and cut to its length at the end.
class ListText {
 public:
  ListText(std::string& out, std::size_t expected) : out_(out) {
    // Sets the length to `expected` even if the string was longer, which leaves its capacity in
    // place. No brace is written here, unlike in FlatText: callers supply both with lit().
    out_.resize(expected);
    p_ = out_.data();
    end_ = p_ + out_.size();
  }
  // Literal punctuation and keys.
  template <std::size_t N>
  [[gnu::always_inline]] void lit(const char (&piece)[N]) {
    // N counts the literal's terminating zero, which must not reach the text.
    room(N - 1);
    std::memcpy(p_, piece, N - 1);
    p_ += N - 1;
  }
  template <typename Int>
  [[gnu::always_inline]] void number(Int value) {
    // The longest value has 20 characters, so 24 always holds it. Widening by sign keeps the
    // value: a uint32 of 4294967295 goes through as uint64.
    room(24);
    p_ = std::to_chars(p_, end_, static_cast<std::conditional_t<std::is_signed_v<Int>, std::int64_t, std::uint64_t>>(value)).ptr;
  }
  void text(std::string_view value) {
    // Only the value's two quotes are added, as keys and commas come through lit(), which makes
    // its own room.
    room(value.size() + 2);
    if (char* end = plain_quoted(p_, value)) {
      p_ = end;
    } else {
      escaped(value);
    }
  }
  // Needs no room check, unlike FlatText's, because the closing brace has already been written by
  // lit() and this only cuts.
  void take() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

  // `[row,row,…]`, each row written by `write`.
  template <class Rows, class Write>
  void array(const Rows& rows, Write&& write) {
    lit("[");
    // Local to the call, so a nested array, such as the broker ids inside a broker row, keeps
    // track of its own commas.
    bool first = true;
    for (const auto& row : rows) {
      if (!first) lit(",");
      first = false;
      write(row);
    }
    lit("]");
  }

 private:
  [[gnu::always_inline]] void room(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - p_) < bytes) grow(bytes);
  }
  [[gnu::noinline]] void grow(std::size_t bytes) {
    // The offset is saved before the resize, which may move the storage, and the pointers are
    // rebuilt from it, as in FlatText.
    const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    out_.resize(2 * (used + bytes));
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  [[gnu::noinline]] void escaped(std::string_view value) {
    std::string quoted;
    json::append_quoted(quoted, value);
    room(quoted.size());
    std::memcpy(p_, quoted.data(), quoted.size());
    p_ += quoted.size();
  }

  std::string& out_;
  char* p_ = nullptr;
  char* end_ = nullptr;
};

void depth_rows(ListText& o, const google::protobuf::RepeatedPtrField<quote::Depth>& rows) {
  o.array(rows, [&](const quote::Depth& d) {
    o.lit("{\"price_level\":");
    o.number(d.price_level());
    o.lit(",\"count\":");
    o.number(d.count());
    o.lit(",\"volume\":");
    o.number(d.volume());
    o.lit(",\"price\":");
    o.text(d.price());
    o.lit("}");
  });
}

void broker_rows(ListText& o, const google::protobuf::RepeatedPtrField<quote::BrokerDepth>& rows) {
  o.array(rows, [&](const quote::BrokerDepth& b) {
    o.lit("{\"price_level\":");
    o.number(b.price_level());
    o.lit(",\"brokers\":");
    // The inner array writes through the same ListText while the outer one is still running; this
    // works because the position lives in the writer and not in the loop.
    o.array(b.brokers(), [&](const std::string& id) { o.text(id); });
    o.lit("}");
  });
}

// Room for a row's keys and short values, so that the usual push writes into one allocation.
constexpr std::size_t kRowBytes = 96;

}  // namespace

void quote_depth_json_text(const quote::QuoteDepth& m, std::string& out) {
  // A counter of 9 characters and 10 rows give 128 + 9 + 960 = 1097 bytes. A row's literals, price
  // quotes and comma take 47 of its 96, leaving 49 for three numbers and the price; longer rows
  // are left to grow().
  ListText o(out, 128 + m.counter_id().size() +
             kRowBytes * static_cast<std::size_t>(m.bid_depths_size() + m.ask_depths_size()));
  o.lit("{\"counter_id\":");
  o.text(m.counter_id());
  o.lit(",\"bid_depths\":");
  depth_rows(o, m.bid_depths());
  o.lit(",\"ask_depths\":");
  depth_rows(o, m.ask_depths());
  o.lit(",\"timestamp\":");
  o.number(m.timestamp());
  o.lit(",\"sequence\":");
  o.number(m.sequence());
  o.lit(",\"quote_src\":");
  o.number(m.quote_src());
  o.lit("}");
  o.take();
}

void broker_list_json_text(const quote::BrokerList& m, std::string& out) {
  // Ids are counted over both sides first, since rows can hold very different numbers of them. Two
  // rows with 5 ids in all and a counter of 7 characters give 96 + 7 + 60 + 80 = 243 bytes.
  std::size_t ids = 0;
  for (const auto& b : m.bid_brokers()) ids += static_cast<std::size_t>(b.brokers_size());
  for (const auto& b : m.ask_brokers()) ids += static_cast<std::size_t>(b.brokers_size());
  ListText o(out, 96 + m.counter_id().size() + 12 * ids +
             40 * static_cast<std::size_t>(m.bid_brokers_size() + m.ask_brokers_size()));
  o.lit("{\"counter_id\":");
  o.text(m.counter_id());
  o.lit(",\"sequence\":");
  o.number(m.sequence());
  o.lit(",\"bid_brokers\":");
  broker_rows(o, m.bid_brokers());
  o.lit(",\"ask_brokers\":");
  broker_rows(o, m.ask_brokers());
  o.lit("}");
  o.take();
}

void quote_trades_json_text(const quote::QuoteTrades& m, std::string& out) {
  // The keys and punctuation of a trade take 109 bytes by themselves, more than kRowBytes, so each
  // trade is given twice that, 192.
  ListText o(out, 64 + m.counter_id().size() + 2 * kRowBytes * static_cast<std::size_t>(m.trades_size()));
  o.lit("{\"counter_id\":");
  o.text(m.counter_id());
  o.lit(",\"trades\":");
  o.array(m.trades(), [&](const quote::QuoteTrade& t) {
    o.lit("{\"price\":");
    o.text(t.price());
    o.lit(",\"amount\":");
    o.number(t.amount());
    o.lit(",\"timestamp\":");
    o.number(t.timestamp());
    o.lit(",\"direction\":");
    o.number(t.direction());
    o.lit(",\"trade_type\":");
    o.text(t.trade_type());
    o.lit(",\"sequence\":");
    o.number(t.sequence());
    o.lit(",\"exchange_id\":");
    o.number(t.exchange_id());
    o.lit(",\"trade_session\":");
    o.number(t.trade_session());
    o.lit("}");
  });
  o.lit(",\"quote_src\":");
  o.number(m.quote_src());
  o.lit("}");
  o.take();
}

}  // namespace engine::proto
