/*
 * Pins the JSON of the quote answers in three ways: key lists compared in order, whole texts
 * compared with literals, and the text of the direct writers compared with the text of the trees.
 * The last comparison shows just that the two paths agree; the key lists and literals, checked on
 * the trees, are what ties both to the format JavaScript reads. A key that is added or moved
 * therefore has to change in the tree builder, the direct writer, the key list and the literals
 * together. Records for the writer comparison are filled by reflection, then reparsed from their
 * bytes, and only then written.
 */
#include "binding/ws_api/quote_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proto/messages_impl.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace binding::ws_api {
namespace {

namespace json = engine::util::json;
namespace q = engine::proto::quote;
using engine::util::Decimal;

using Keys = std::vector<std::string>;

// Collects the names in the tree's own member order, so one vector comparison checks names, order
// and count at once: two swapped keys fail it just as a lost key does.
Keys keys_of(const json::Value& object) {
  Keys out;
  for (const auto& m : object.as_object()) out.push_back(m.key);
  return out;
}

// The result points into `object`, so the tree must live as long as the result is used. Callers
// either keep the tree in a named value, finish with it in the same expression, or copy the
// result.
const json::Value& at(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  // Throwing ends the test with the key's name in the failure, where returning the null pointer's
  // target would be undefined behaviour.
  if (!v) throw std::runtime_error("no key " + std::string(key));
  return *v;
}

// ----- the key lists JavaScript reads, in order -----

const Keys depth_keys = {"price_level", "count", "volume", "price"};
// Both broker sides use this shape. `brokers` is itself a list of texts, as in
// {"price_level":-1,"brokers":["8888"]}.
const Keys broker_keys = {"price_level", "brokers"};
const Keys ah_premium_keys = {"counter_id", "last_done", "prev_close"};
// The record under `overnight_price`. It shares names with the stock field around it but not their
// order: here `amount` and `balance` come before `timestamp`, there they come after it, and there
// is no `open` here.
const Keys price_keys = {"last_done", "high", "low", "prev_close", "amount", "balance", "timestamp"};
// In the stock list the two factors sit in a nested record, which can be null; in the stock detail
// the same names are plain keys of the record itself.
const Keys adj_factor_keys = {"factor_a", "factor_b"};
const Keys adr_rate_keys = {"counter_id", "rate"};
// The shape of one `channel_info` entry. The channel's name is the member key in the map object,
// so it does not appear among these.
const Keys channel_item_keys = {"tradeable", "margin", "restricted", "sip_status"};

// `field` is listed because its key is written even when the nested record is absent; its value is
// then null.
const Keys stock_security_keys = {"counter_id", "latency", "field", "sub_market", "tags", "amount_precision",
                                  "support_overnight"};
// These lists are compared by position, so a new key must be inserted exactly where the builder
// writes it, and the count asserted in the first test raised with it.
const Keys stock_field_keys = {
    "trade_status", "last_done", "open", "prev_close", "high", "low", "timestamp", "amount", "balance",
    "last_done_time", "year_high", "year_low", "market_price", "market_timestamp", "market_amount",
    "market_balance", "market_high", "market_low", "pretrade_close", "limit_up", "limit_down", "turnover_rate",
    "volume_rate", "depth_rate", "lowest", "highest", "bid_depths", "ask_depths", "prev_year_close",
    "bid_brokers", "ask_brokers", "one_week_prev_close", "one_month_prev_close", "six_month_prev_close",
    "one_year_prev_close", "three_year_prev_close", "ipo_price", "inflow", "unit", "rise", "fall", "flatline",
    "ah_premium", "eps", "eps_ttm", "eps_forecast", "total_shares", "circulating_shares", "dps", "bps",
    "dps_rate", "hk_shares", "stock_template", "period_backward_adj_factor", "ten_day_prev_close",
    "five_minutes_rise", "industry_counter_id", "industry_name", "stock_name", "twenty_day_prev_close",
    "market_cap", "currency", "sub_status", "close", "overnight_price"};

// Shorter than the stock list's security: an option entry has no `latency`, `amount_precision` or
// `support_overnight`.
const Keys option_security_keys = {"counter_id", "field", "sub_market", "tags"};
const Keys option_field_keys = {
    "trade_status", "last_done", "open", "prev_close", "high", "low", "timestamp", "amount", "balance",
    "day_to_expire", "strike_price", "expire_date", "open_interest", "contract_multiplier", "contract_type",
    "contract_size", "implied_volatility", "bid_depths", "ask_depths", "stock_template", "direction",
    "underlying_counter_id", "dividend_to_expire"};

// Holds the record's own keys without `type`, which the tests put in front. The template number is
// called `tpl` in the three details but `stock_template` in the two list fields.
const Keys stock_detail_keys = {
    "last_done", "open", "prev_close", "high", "low", "amount", "balance", "turnover_rate", "eps", "eps_ttm",
    "trade_status", "timestamp", "volume_rate", "depth_rate", "year_high", "year_low", "lowest", "highest",
    "total_shares", "circulating_shares", "dividend_yield", "bps", "bid_depths", "ask_depths",
    "market_timestamp", "market_price", "factor_a", "factor_b", "pretrade_close", "limit_up", "limit_down",
    "ah_premium", "latency", "market_high", "market_low", "market_amount", "market_balance", "unit", "dps_rate",
    "upgrade", "available_levels", "prev_year_close", "bid_brokers", "ask_brokers", "inflow", "currency",
    "exchange", "rise", "fall", "flatline", "hk_shares", "counter_id", "eps_forecast", "market_cap",
    "stock_name", "tpl", "cnconnect", "short_sell", "ticker_size", "channel_info", "industry_counter_id",
    "industry_name", "show_kline_type", "sub_status", "base_large_balance", "sub_market", "tags",
    "first_kline_timestamp", "stock_derivatives", "adr_rate", "cnconnect_neue", "constituent_stock",
    "amount_precision", "support_overnight", "overnight_price", "overnight_bid_depths", "overnight_ask_depths"};

// Unlike the stock and warrant details, this one has no broker lists and no `latency`.
const Keys option_detail_keys = {
    "trade_status", "timestamp", "last_done", "open", "high", "low", "prev_close", "amount", "balance",
    "day_to_expire", "strike_price", "expire_date", "open_interest", "contract_multiplier", "contract_type",
    "contract_size", "implied_volatility", "bid_depths", "ask_depths", "tpl", "stock_name", "direction",
    "underlying_counter_id", "historical_volatility", "dividend_to_expire", "sub_status", "sub_market", "tags",
    "counter_id", "exchange", "channel_info", "stock_derivatives", "currency"};

const Keys warrant_detail_keys = {
    "trade_status", "timestamp", "last_done", "open", "high", "low", "prev_close", "amount", "balance",
    "expire_date", "last_trade_date", "min_trading_unit", "outstanding_ratio", "outstanding_qty",
    "implied_volatility", "conversion_ratio", "bid_depths", "ask_depths", "tpl", "stock_name", "category",
    "underlying_counter_id", "strike_price", "strike_price_ceiling", "strike_price_floor", "call_price",
    "sub_status", "sub_market", "tags", "counter_id", "exchange", "channel_info", "bid_brokers", "ask_brokers",
    "day_to_expire", "dividend_to_expire", "stock_derivatives", "currency", "latency"};

// `asks` and `bids` are each null or an object with the two keys of the next list; `rejected` is a
// plain array of numbers.
const Keys order_book_keys = {"counter_id", "sequence", "asks", "bids", "rejected"};
const Keys order_book_array_keys = {"total_volume", "orders"};
const Keys order_item_keys = {"price_level", "price", "volume", "details"};
const Keys order_detail_keys = {"id", "volume", "mp_id"};
const Keys level_status_keys = {"is_evicted", "evicted_describe", "evicted_level_detail"};
const Keys evicted_keys = {"sub_market", "market"};
const Keys kline_keys = {"open",   "close",     "high",     "low",      "amount",
                         "balance", "timestamp", "factor_a", "factor_b", "trade_session"};
const Keys trade_keys = {"sequence_id", "exchange_id", "price",      "amount",
                         "timestamp",   "direction",   "trade_type", "trade_session"};

// Every record, its nested records filled in once so that each shows its own keys.
TEST(QuoteJson, EveryRecordWritesItsKeysInOrder) {
  // The sizes are asserted first because a key dropped from both the builder and its list would
  // still compare equal below. ASSERT stops the test here, so a miscounted list is reported before
  // the comparisons that rely on it.
  const auto counts = [](const Keys& k) { return k.size(); };
  ASSERT_EQ(counts(stock_field_keys), 65u);
  ASSERT_EQ(counts(option_field_keys), 23u);
  // Without `type`: the tree of a stock detail has 78 members, the tag and these 77.
  ASSERT_EQ(counts(stock_detail_keys), 77u);
  ASSERT_EQ(counts(option_detail_keys), 33u);
  ASSERT_EQ(counts(warrant_detail_keys), 39u);

  q::GetStocksFieldsResponse list;
  auto* security = list.add_securities();
  // Calling a `mutable_` accessor is enough to make a nested record present, even with no field
  // set in it. Without the call the value would be null and there would be no keys to read.
  auto* field = security->mutable_field();
  field->add_bid_depths();
  field->add_ask_brokers();
  field->mutable_ah_premium();
  field->mutable_period_backward_adj_factor();
  field->mutable_overnight_price();
  const json::Value list_json = quote_list_data(list);
  EXPECT_EQ(keys_of(list_json), Keys{"securities"});
  // `sec` and `f` below are references into `list_json`, so that tree must stay a named value;
  // binding them to a temporary tree would leave them dangling.
  const json::Value& sec = at(list_json, "securities").as_array().at(0);
  EXPECT_EQ(keys_of(sec), stock_security_keys);
  const json::Value& f = at(sec, "field");
  EXPECT_EQ(keys_of(f), stock_field_keys);
  EXPECT_EQ(keys_of(at(f, "bid_depths").as_array().at(0)), depth_keys);
  EXPECT_EQ(keys_of(at(f, "ask_brokers").as_array().at(0)), broker_keys);
  EXPECT_EQ(keys_of(at(f, "ah_premium")), ah_premium_keys);
  EXPECT_EQ(keys_of(at(f, "period_backward_adj_factor")), adj_factor_keys);
  EXPECT_EQ(keys_of(at(f, "overnight_price")), price_keys);

  q::OptionFieldsResponse options;
  options.add_securities()->mutable_field();
  const json::Value options_json = option_list_data(options);
  const json::Value& osec = at(options_json, "securities").as_array().at(0);
  EXPECT_EQ(keys_of(osec), option_security_keys);
  EXPECT_EQ(keys_of(at(osec, "field")), option_field_keys);

  auto stock = std::make_shared<q::StockDetail>();
  // Indexing the map on the next line inserts a default entry under "US", which gives
  // `channel_info` one member whose keys can be read.
  stock->mutable_adr_rate();
  (*stock->mutable_channel_info())["US"];
  const json::Value stock_json = quote_detail_data(QuoteDetailResponse(stock));
  // The tag has to be the first member, so it is put before the record's keys and the whole
  // sequence is compared, not just the part after it.
  Keys tagged = {"type"};
  tagged.insert(tagged.end(), stock_detail_keys.begin(), stock_detail_keys.end());
  EXPECT_EQ(keys_of(stock_json), tagged);
  EXPECT_EQ(at(stock_json, "type").as_string(), "quote_detail");
  EXPECT_EQ(keys_of(at(stock_json, "adr_rate")), adr_rate_keys);
  EXPECT_EQ(keys_of(at(at(stock_json, "channel_info"), "US")), channel_item_keys);

  // An entirely empty record is enough here, since keys are written at default values too. The
  // type of the shared pointer decides which tag and which key set come out.
  const json::Value option_json = quote_detail_data(QuoteDetailResponse(std::make_shared<q::OptionDetailResponse>()));
  tagged = {"type"};
  tagged.insert(tagged.end(), option_detail_keys.begin(), option_detail_keys.end());
  EXPECT_EQ(keys_of(option_json), tagged);
  EXPECT_EQ(at(option_json, "type").as_string(), "quote_option_detail");

  const json::Value warrant_json = quote_detail_data(QuoteDetailResponse(std::make_shared<q::WarrantDetailResponse>()));
  tagged = {"type"};
  tagged.insert(tagged.end(), warrant_detail_keys.begin(), warrant_detail_keys.end());
  EXPECT_EQ(keys_of(warrant_json), tagged);
  EXPECT_EQ(at(warrant_json, "type").as_string(), "quote_warrant_detail");

  q::OrderBookResponse book;
  // The chain creates one order with one detail on the ask side, so all three nested shapes can be
  // read from one book. `bids` stays absent, yet its key is still expected.
  book.mutable_asks()->add_orders()->add_details();
  const json::Value book_json = order_book_data(book);
  EXPECT_EQ(keys_of(book_json), order_book_keys);
  const json::Value& asks = at(book_json, "asks");
  EXPECT_EQ(keys_of(asks), order_book_array_keys);
  const json::Value& item = at(asks, "orders").as_array().at(0);
  EXPECT_EQ(keys_of(item), order_item_keys);
  EXPECT_EQ(keys_of(at(item, "details").as_array().at(0)), order_detail_keys);

  q::QuoteLevelStatus status;
  status.add_evicted_level_detail();
  const json::Value user_json = user_quote_data(status);
  EXPECT_EQ(keys_of(user_json), Keys{"trades"});
  EXPECT_EQ(keys_of(at(user_json, "trades")), level_status_keys);
  EXPECT_EQ(keys_of(at(at(user_json, "trades"), "evicted_level_detail").as_array().at(0)), evicted_keys);

  // One row with default values; an empty list would show the outer key but none of the row's.
  const std::vector<engine::components::quote::line::Kline> klines(1);
  const json::Value kline_json = kline_data(klines);
  EXPECT_EQ(keys_of(kline_json), Keys{"klines"});
  EXPECT_EQ(keys_of(at(kline_json, "klines").as_array().at(0)), kline_keys);

  // The temporary tree below lives until the end of its full expression, and keys_of copies the
  // names out before that.
  const std::vector<engine::components::stock::Trade> trades(1);
  EXPECT_EQ(keys_of(trades_data(trades).as_array().at(0)), trade_keys);
}

// Every field of `m` set by reflection to a value unlike its default: numbers at their extremes and
// signs varying with `seed`, texts that need escapes, two elements in each list and map, nested
// records filled down to `depth` and left absent below it.
void fill_every_field(google::protobuf::Message& m, int seed, int depth) {
  namespace pb = google::protobuf;
  using T = pb::FieldDescriptor::CppType;
  const pb::Descriptor& d = *m.GetDescriptor();
  const pb::Reflection& r = *m.GetReflection();
  // `i` is the position of the field in the message's declaration, not its field number, so the
  // values depend on declaration order and on the seed alone and repeat from run to run.
  for (int i = 0; i < d.field_count(); ++i) {
    const pb::FieldDescriptor* f = d.field(i);
    // Two elements make the separator between them visible in the text. At the lowest depth a list
    // of records gets none and stays empty.
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      // The parity of `v` picks between two kinds of value. With seed 0 the field at index 4 gets
      // v = 4, with seed 1 it gets v = 5, so running both seeds shows each field both kinds. The
      // two elements of one list differ in parity as well.
      const int v = seed + i + k;
      const bool odd = v % 2 != 0;
      switch (f->cpp_type()) {
        case T::CPPTYPE_INT32: {
          // For v = 5 this is -2147483643. The callers' seeds make `v` non-negative, so adding it
          // to the minimum moves into the range and cannot overflow.
          const std::int32_t x = odd ? INT32_MIN + v : v;
          f->is_repeated() ? r.AddInt32(&m, f, x) : r.SetInt32(&m, f, x);
          break;
        }
        case T::CPPTYPE_INT64: {
          // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold. Adding an
          // even `v` keeps it odd, for example 9007199254740997 for v = 4, so a path that went
          // through a double would change the last digit.
          const std::int64_t x = odd ? INT64_MIN + v : 9007199254740993 + v;
          f->is_repeated() ? r.AddInt64(&m, f, x) : r.SetInt64(&m, f, x);
          break;
        }
        case T::CPPTYPE_UINT32: {
          // For v = 5 this gives 4294967290, above the signed 32-bit range, so a path that
          // narrowed to a signed integer would show a negative number.
          const std::uint32_t x = odd ? UINT32_MAX - v : v;
          f->is_repeated() ? r.AddUInt32(&m, f, x) : r.SetUInt32(&m, f, x);
          break;
        }
        case T::CPPTYPE_UINT64: {
          // The same at 64 bits: 18446744073709551610 for v = 5, which fits neither a signed
          // 64-bit integer nor a double exactly.
          const std::uint64_t x = odd ? UINT64_MAX - v : v;
          f->is_repeated() ? r.AddUInt64(&m, f, x) : r.SetUInt64(&m, f, x);
          break;
        }
        case T::CPPTYPE_DOUBLE: {
          // Odd values give fractions that need many digits, such as -0.30000000000000004 for v =
          // 3; even ones give large magnitudes, such as 2e20 for v = 2. What is compared is that
          // both paths spell them alike, not a fixed spelling.
          const double x = odd ? -0.1 * v : 1e20 * v;
          f->is_repeated() ? r.AddDouble(&m, f, x) : r.SetDouble(&m, f, x);
          break;
        }
        case T::CPPTYPE_FLOAT: {
          // Halves and 3.25 are exact in binary, so widening the float to a double adds no stray
          // digits: v = 3 gives -1.5.
          const float x = odd ? -0.5f * v : 3.25f;
          f->is_repeated() ? r.AddFloat(&m, f, x) : r.SetFloat(&m, f, x);
          break;
        }
        // A single flag is true for even `v`, a list element for odd `v`, so a list holds one true
        // and one false.
        case T::CPPTYPE_BOOL: f->is_repeated() ? r.AddBool(&m, f, odd) : r.SetBool(&m, f, !odd); break;
        case T::CPPTYPE_ENUM: {
          // Set by number, so the value need not be one the schema names; the text has to carry
          // the number either way.
          const int x = odd ? -v : v;
          f->is_repeated() ? r.AddEnumValue(&m, f, x) : r.SetEnumValue(&m, f, x);
          break;
        }
        case T::CPPTYPE_STRING: {
          // Mixes a quote, a backslash, a slash, a newline, a control character and non-ASCII
          // text. The character right after \x01 must not be a hexadecimal digit, or the compiler
          // would take it into the escape.
          std::string x = odd ? "q\"\\/\n\x01Ã© " + std::to_string(v) : std::to_string(v);
          f->is_repeated() ? r.AddString(&m, f, std::move(x)) : r.SetString(&m, f, std::move(x));
          break;
        }
        case T::CPPTYPE_MESSAGE:
          // Reflection shows a map as a list of entry messages with a key and a value. The entry
          // itself does not use up a level of `depth`, but a record held as its value does. The
          // two entries get `v` values one apart, so their text keys differ and both survive
          // decoding.
          if (f->is_map()) {
            fill_every_field(*r.AddMessage(&m, f), v, depth);
          } else if (depth > 0) {
            // Counting down here is what ends the recursion. At depth 0 a single nested record is
            // left unset, which is how the null case gets into the comparison.
            fill_every_field(f->is_repeated() ? *r.AddMessage(&m, f) : *r.MutableMessage(&m, f), v, depth - 1);
          }
          break;
      }
    }
  }
}

// `m` as an answer holds it: decoded from its bytes. A map filled through reflection keeps its list
// view in the order the entries were added, while a decoded map's view follows the map's own
// order, the order the text is written in.
void as_decoded(google::protobuf::Message& m) { ASSERT_TRUE(m.ParseFromString(m.SerializeAsString())); }

// Runs one of the direct writers on a fresh writer and hands back its text, so the result holds
// that one value and nothing from an earlier call.
std::string written(auto write, const auto& answer) {
  json::Writer w;
  write(w, answer);
  return w.take();
}

// The text written straight from a record is the text of its tree: for every field kind at odd
// values, for nested records present and absent, and for records left at their defaults.
TEST(QuoteJson, WrittenTextIsTheTreesText) {
  // Depth 0 skips the filling and tests default records. Depth 1 fills the securities but leaves
  // their `field` null. Depth 3 goes through security and field down to the price levels: 3 for
  // the answer, 2 for a security, 1 for its field, 0 for a depth row.
  for (int depth : {0, 1, 3}) {
    for (int seed : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "depth " << depth << " seed " << seed);
      q::GetStocksFieldsResponse list;
      q::OptionFieldsResponse options;
      auto stock = std::make_shared<q::StockDetail>();
      auto option = std::make_shared<q::OptionDetailResponse>();
      auto warrant = std::make_shared<q::WarrantDetailResponse>();
      if (depth > 0) {
        fill_every_field(list, seed, depth);
        fill_every_field(options, seed, depth);
        fill_every_field(*stock, seed, depth);
        fill_every_field(*option, seed, depth);
        fill_every_field(*warrant, seed, depth);
        // The list's type is spelled out because the five pointers have different types and no
        // common one would be deduced. An ASSERT that fails inside as_decoded returns from that
        // function alone; the loop goes on with the test marked failed.
        for (google::protobuf::Message* m : std::initializer_list<google::protobuf::Message*>{
                 &list, &options, stock.get(), option.get(), warrant.get()})
          as_decoded(*m);
      }
      EXPECT_EQ(written(write_quote_list_data, list), json::to_text(quote_list_data(list)));
      EXPECT_EQ(written(write_option_list_data, options), json::to_text(option_list_data(options)));
      // The fourth answer holds a null stock pointer. Both paths have to cope with it and agree on
      // the text, whatever that text is.
      for (const QuoteDetailResponse& detail :
           {QuoteDetailResponse(stock), QuoteDetailResponse(option), QuoteDetailResponse(warrant),
            QuoteDetailResponse(std::shared_ptr<q::StockDetail>())}) {
        EXPECT_EQ(written(write_quote_detail_data, detail), json::to_text(quote_detail_data(detail)));
        // The promise's whole text, written in one string, is the {code, data} text around the tree.
        EXPECT_EQ(quote_detail_answer_text(detail),
                  ok_answer_text([&](json::Writer& w) { w.value(quote_detail_data(detail)); }));
        // Appended to a buffer that holds text already (the settle's buffer, reused), it is the same.
        std::string appended = "kept";
        // The function must add to the end and keep what the buffer holds; clearing it first would
        // lose "kept".
        append_quote_detail_answer_text(appended, detail);
        EXPECT_EQ(appended, "kept" + quote_detail_answer_text(detail));
      }
    }
  }
}

// A channel map of several entries is written in the map's own order, which is the tree's: a
// writer that put the entries in any other order (by key, by insertion) fails this.
TEST(QuoteJson, ChannelMapKeepsTheMapsOrder) {
  // Generic because the three detail types offer the same `channel_info` accessors without a
  // shared base that declares them.
  auto check = [](auto detail) {
    // Nine entries, ch0 to ch8, make it unlikely that the map's order happens to equal key order
    // or insertion order. The values follow `i`, so an entry paired with the wrong key shows: ch3
    // must hold 3, false, -3 and "s3".
    for (int i = 0; i < 9; ++i) {
      auto& item = (*detail->mutable_channel_info())["ch" + std::to_string(i)];
      item.set_tradeable(i);
      item.set_margin(i % 2 == 0);
      item.set_restricted(-i);
      item.set_sip_status("s" + std::to_string(i));
    }
    // Must come before the order is read below. Parsing rebuilds the map, and its iteration order
    // may differ afterwards, so the order has to be taken from the very object that is then
    // written.
    as_decoded(*detail);
    Keys map_order;
    for (const auto& [key, item] : detail->channel_info()) map_order.push_back(key);
    const QuoteDetailResponse answer(detail);
    const std::string text = quote_detail_answer_text(answer);
    EXPECT_EQ(text, ok_answer_text([&](json::Writer& w) { w.value(quote_detail_data(answer)); }));
    // Copied, not bound by reference, since the parsed tree is a temporary that ends with this
    // statement. The order check relies on the parser keeping members in the order they stand in
    // the text.
    const json::Value channels = at(at(json::parse(text).value(), "data"), "channel_info");
    EXPECT_EQ(keys_of(channels), map_order);
    EXPECT_EQ(json::to_text(at(channels, "ch3")),
              R"({"tradeable":3,"margin":false,"restricted":-3,"sip_status":"s3"})");
  };
  check(std::make_shared<q::StockDetail>());
  check(std::make_shared<q::OptionDetailResponse>());
  check(std::make_shared<q::WarrantDetailResponse>());
}

// ----- whole texts -----

TEST(QuoteJson, StockListGolden) {
  q::GetStocksFieldsResponse list;
  // A security whose `field` is left unset, which must give "field":null, and whose empty second
  // tag must stay in the list as "".
  auto* bare = list.add_securities();
  bare->set_counter_id("ST/US/ABSENT");
  bare->add_tags("etf");
  bare->add_tags("");
  bare->set_amount_precision(-2);
  auto* full = list.add_securities();
  full->set_counter_id("ST/HK/700");
  full->set_latency(true);
  full->set_support_overnight(true);
  auto* f = full->mutable_field();
  f->set_trade_status(108);
  f->set_last_done("386.200");
  f->set_timestamp(-1);
  f->set_amount(9007199254740993ull);  // above 2^53: every digit kept
  // The largest unsigned 64-bit value; written through a signed type it would come out as -1.
  f->set_market_amount(18446744073709551615ull);
  f->set_unit(100);
  // A number in the stock list, while the stock detail carries `rise`, `fall` and `flatline` as
  // texts.
  f->set_rise(-3);
  // The smallest signed value has no positive counterpart in 64 bits, so code that negates first
  // and then prints the digits would overflow on it.
  f->set_flatline(INT64_MIN);
  f->set_stock_template(static_cast<q::StockTemplate>(7));
  f->set_sub_status(-5);
  auto* d = f->add_bid_depths();
  d->set_price_level(1);
  d->set_count(2);
  d->set_volume(300);
  d->set_price("386.000");
  auto* b = f->add_ask_brokers();
  b->set_price_level(-1);
  b->add_brokers("8888");
  // One field set in the nested record makes all its keys appear, the rest as "".
  // `period_backward_adj_factor` is not touched and has to be null.
  f->mutable_ah_premium()->set_counter_id("ST/SH/601318");
  f->mutable_overnight_price()->set_amount(1);
  const std::string got = json::to_text(quote_list_data(list));
  // Adjacent raw literals join into one text with no space or line break between them, so the
  // pieces can be split anywhere. A piece ends at the first closing parenthesis followed by a
  // quote.
  const std::string want =
      R"({"securities":[)"
      R"({"counter_id":"ST/US/ABSENT","latency":false,"field":null,"sub_market":"","tags":["etf",""],"amount_precision":-2,"support_overnight":false},)"
      R"({"counter_id":"ST/HK/700","latency":true,"field":{"trade_status":108,"last_done":"386.200","open":"","prev_close":"","high":"","low":"",)"
      R"("timestamp":-1,"amount":9007199254740993,"balance":"","last_done_time":0,"year_high":"","year_low":"","market_price":"",)"
      R"("market_timestamp":0,"market_amount":18446744073709551615,"market_balance":"","market_high":"","market_low":"",)"
      R"("pretrade_close":"","limit_up":"","limit_down":"","turnover_rate":"","volume_rate":"","depth_rate":"","lowest":"",)"
      R"("highest":"","bid_depths":[{"price_level":1,"count":2,"volume":300,"price":"386.000"}],"ask_depths":[],)"
      R"("prev_year_close":"","bid_brokers":[],"ask_brokers":[{"price_level":-1,"brokers":["8888"]}],"one_week_prev_close":"",)"
      R"("one_month_prev_close":"","six_month_prev_close":"","one_year_prev_close":"","three_year_prev_close":"","ipo_price":"",)"
      R"("inflow":"","unit":100,"rise":-3,"fall":0,"flatline":-9223372036854775808,)"
      R"("ah_premium":{"counter_id":"ST/SH/601318","last_done":"","prev_close":""},"eps":"","eps_ttm":"","eps_forecast":"",)"
      R"("total_shares":0,"circulating_shares":0,"dps":"","bps":"","dps_rate":"","hk_shares":0,"stock_template":7,)"
      R"("period_backward_adj_factor":null,"ten_day_prev_close":"","five_minutes_rise":"","industry_counter_id":"",)"
      R"("industry_name":"","stock_name":"","twenty_day_prev_close":"","market_cap":"","currency":"","sub_status":-5,"close":"",)"
      R"("overnight_price":{"last_done":"","high":"","low":"","prev_close":"","amount":1,"balance":"","timestamp":0}},)"
      R"("sub_market":"","tags":[],"amount_precision":0,"support_overnight":true}]})";
  EXPECT_EQ(got, want);
  // With no securities the key still stands, with an empty list and not null.
  EXPECT_EQ(json::to_text(quote_list_data(q::GetStocksFieldsResponse())), R"({"securities":[]})");
}

TEST(QuoteJson, OptionListGolden) {
  q::OptionFieldsResponse options;
  auto* s = options.add_securities();
  s->set_counter_id("OP/US/AAPL250117C100000");
  s->set_sub_market("US");
  auto* f = s->mutable_field();
  // Negative to show that the value is signed in the option list.
  f->set_open_interest(-5);
  f->set_day_to_expire(30);
  f->set_strike_price("100");
  f->set_stock_template(static_cast<q::StockTemplate>(3));
  // A text here, whereas the `direction` of a trade is a number.
  f->set_direction("C");
  f->set_underlying_counter_id("ST/US/AAPL");
  // A second entry without a field record, for the null case beside a filled one.
  options.add_securities()->set_counter_id("OP/US/X");
  const std::string want =
      R"({"securities":[{"counter_id":"OP/US/AAPL250117C100000","field":{"trade_status":0,"last_done":"","open":"",)"
      R"("prev_close":"","high":"","low":"","timestamp":0,"amount":0,"balance":"","day_to_expire":30,"strike_price":"100",)"
      R"("expire_date":"","open_interest":-5,"contract_multiplier":"","contract_type":"","contract_size":"",)"
      R"("implied_volatility":"","bid_depths":[],"ask_depths":[],"stock_template":3,"direction":"C",)"
      R"("underlying_counter_id":"ST/US/AAPL","dividend_to_expire":""},"sub_market":"US","tags":[]},)"
      R"({"counter_id":"OP/US/X","field":null,"sub_market":"","tags":[]}]})";
  EXPECT_EQ(json::to_text(option_list_data(options)), want);
}

TEST(QuoteJson, DetailVariants) {
  // A stock detail: texts for rise/fall/flatline, factors as plain keys, channel_info an object,
  // absent adr_rate and overnight_price null.
  auto stock = std::make_shared<q::StockDetail>();
  stock->set_counter_id("ST/US/ABC");
  stock->set_rise("12");
  stock->set_factor_a("1.5");
  stock->set_amount(9007199254740993ull);
  stock->set_tpl(static_cast<q::StockTemplate>(1));
  stock->set_first_kline_timestamp(-9);
  stock->add_available_levels("L1");
  stock->add_stock_derivatives("OP");
  // The entry's key is the same word as one of its members, so the wanted text has "margin" once
  // as the channel's name and once as the flag inside it.
  auto& channel = (*stock->mutable_channel_info())["margin"];
  channel.set_tradeable(1);
  channel.set_margin(true);
  channel.set_restricted(-2);
  channel.set_sip_status("ok");
  stock->add_overnight_ask_depths()->set_price("1");
  const json::Value v = quote_detail_data(QuoteDetailResponse(stock));
  EXPECT_EQ(at(v, "rise").as_string(), "12");
  EXPECT_EQ(at(v, "fall").as_string(), "");
  EXPECT_EQ(at(v, "factor_a").as_string(), "1.5");
  // Numbers are compared through their text, which shows each digit and would show quotes if the
  // value had become a string. Texts are read with as_string instead.
  EXPECT_EQ(json::to_text(at(v, "amount")), "9007199254740993");
  EXPECT_EQ(json::to_text(at(v, "tpl")), "1");
  EXPECT_EQ(json::to_text(at(v, "first_kline_timestamp")), "-9");
  EXPECT_EQ(json::to_text(at(v, "channel_info")),
            R"({"margin":{"tradeable":1,"margin":true,"restricted":-2,"sip_status":"ok"}})");
  // An absent record is null, not an object of defaults and not a missing key, for which `at`
  // would throw.
  EXPECT_TRUE(at(v, "adr_rate").is_null());
  EXPECT_TRUE(at(v, "overnight_price").is_null());
  EXPECT_TRUE(at(v, "ah_premium").is_null());
  EXPECT_EQ(json::to_text(at(v, "available_levels")), R"(["L1"])");
  EXPECT_EQ(json::to_text(at(v, "overnight_ask_depths")), R"([{"price_level":0,"count":0,"volume":0,"price":"1"}])");
  EXPECT_EQ(json::to_text(at(v, "overnight_bid_depths")), "[]");

  // The empty map is an empty object; the option detail's own kinds.
  auto option = std::make_shared<q::OptionDetailResponse>();
  option->set_open_interest(7);
  option->set_historical_volatility("0.31");
  const json::Value o = quote_detail_data(QuoteDetailResponse(option));
  EXPECT_EQ(json::to_text(at(o, "channel_info")), "{}");
  EXPECT_EQ(json::to_text(at(o, "open_interest")), "7");
  EXPECT_EQ(at(o, "historical_volatility").as_string(), "0.31");

  // The whole warrant text, most keys at their defaults.
  auto warrant = std::make_shared<q::WarrantDetailResponse>();
  warrant->set_counter_id("WT/HK/12345");
  warrant->set_outstanding_qty(9007199254740993);
  warrant->set_min_trading_unit(1000);
  warrant->set_latency(true);
  warrant->add_bid_brokers()->add_brokers("1234");
  // `type` leads and `latency` closes the text. An unset list is [], an unset map is {}, and the
  // unset template is 0.
  const std::string want =
      R"({"type":"quote_warrant_detail","trade_status":0,"timestamp":0,"last_done":"","open":"","high":"","low":"",)"
      R"("prev_close":"","amount":0,"balance":"","expire_date":"","last_trade_date":"","min_trading_unit":1000,)"
      R"("outstanding_ratio":"","outstanding_qty":9007199254740993,"implied_volatility":"","conversion_ratio":"",)"
      R"("bid_depths":[],"ask_depths":[],"tpl":0,"stock_name":"","category":"","underlying_counter_id":"",)"
      R"("strike_price":"","strike_price_ceiling":"","strike_price_floor":"","call_price":"","sub_status":0,)"
      R"("sub_market":"","tags":[],"counter_id":"WT/HK/12345","exchange":"","channel_info":{},)"
      R"("bid_brokers":[{"price_level":0,"brokers":["1234"]}],"ask_brokers":[],"day_to_expire":0,)"
      R"("dividend_to_expire":"","stock_derivatives":[],"currency":"","latency":true})";
  EXPECT_EQ(json::to_text(quote_detail_data(QuoteDetailResponse(warrant))), want);
}

TEST(QuoteJson, KlineDecimalsAtTheirScale) {
  // The first argument of from_scaled is the number without its point, the second the count of
  // digits after the point: -1234 at scale 2 is -12.34, and 1000000 at scale 4 is "100.0000" with
  // its trailing zeros kept.
  engine::components::quote::line::Kline row;
  row.open = Decimal::from_scaled(0, 2);         // zero at scale 2
  row.close = Decimal::from_scaled(-1234, 2);    // negative
  row.high = Decimal::from_scaled(5, 3);         // below 1: leading zero
  row.low = Decimal::from_scaled(100, 0);        // no point at scale 0
  row.amount = 9007199254740993ull;
  row.balance = Decimal::from_scaled(1000000, 4);
  row.timestamp = 1700000000;
  row.factor_a = Decimal::from_scaled(1, 0);
  // A negative value below 1 needs the sign before the added leading zero: "-0.5".
  row.factor_b = Decimal::from_scaled(-5, 1);
  row.trade_session = 2;
  row.last_totals = engine::components::quote::line::KlineTotals{};  // never written
  const std::vector<engine::components::quote::line::Kline> rows = {row};
  EXPECT_EQ(json::to_text(kline_data(rows)),
            R"({"klines":[{"open":"0.00","close":"-12.34","high":"0.005","low":"100","amount":9007199254740993,)"
            R"("balance":"100.0000","timestamp":1700000000,"factor_a":"1","factor_b":"-0.5","trade_session":2}]})");
  EXPECT_EQ(json::to_text(kline_data({})), R"({"klines":[]})");
}

TEST(QuoteJson, TradesAreABareArray) {
  engine::components::stock::Trade t;
  t.sequence_id = 9007199254740993;
  t.exchange_id = -1;
  // The price is already a text and goes out as it is, unlike the decimals of a candle, which are
  // formatted from their scale.
  t.price = "386.2";
  t.amount = 18446744073709551615ull;
  t.timestamp = 1700000000123;
  t.direction = 2;
  t.trade_type = "*";
  t.trade_session = 4;
  // The second row is all defaults and has to be written in full, with "" and 0, not shortened or
  // skipped.
  const std::vector<engine::components::stock::Trade> rows = {t, engine::components::stock::Trade{}};
  EXPECT_EQ(json::to_text(trades_data(rows)),
            R"([{"sequence_id":9007199254740993,"exchange_id":-1,"price":"386.2","amount":18446744073709551615,)"
            R"("timestamp":1700000000123,"direction":2,"trade_type":"*","trade_session":4},)"
            R"({"sequence_id":0,"exchange_id":0,"price":"","amount":0,"timestamp":0,"direction":0,"trade_type":"",)"
            R"("trade_session":0}])");
  EXPECT_EQ(json::to_text(trades_data({})), "[]");
}

TEST(QuoteJson, OrderBookAndUserQuoteGolden) {
  q::OrderBookResponse book;
  book.set_counter_id("ST/US/ABC");
  book.set_sequence(9007199254740993);
  // Just the ask side is created, so one text shows a filled side and a null one.
  auto* asks = book.mutable_asks();
  asks->set_total_volume(500);
  auto* item = asks->add_orders();
  item->set_price_level(1);
  item->set_price("10.5");
  item->set_volume(500);
  auto* detail = item->add_details();
  detail->set_id(-1);
  detail->set_volume(500);
  detail->set_mp_id(77);
  book.add_rejected(static_cast<q::SubscribeType>(8));
  // It must come out as 99, so the writing cannot go through a lookup of names.
  book.add_rejected(static_cast<q::SubscribeType>(99));  // a number the schema does not list
  EXPECT_EQ(json::to_text(order_book_data(book)),
            R"({"counter_id":"ST/US/ABC","sequence":9007199254740993,"asks":{"total_volume":500,"orders":[)"
            R"({"price_level":1,"price":"10.5","volume":500,"details":[{"id":-1,"volume":500,"mp_id":77}]}]},)"
            R"("bids":null,"rejected":[8,99]})");

  // The whole status lands under "trades"; its own keys start one level further in.
  q::QuoteLevelStatus status;
  status.set_is_evicted(true);
  status.set_evicted_describe("kicked");
  auto* e = status.add_evicted_level_detail();
  e->set_sub_market("HK");
  e->set_market("HK");
  EXPECT_EQ(json::to_text(user_quote_data(status)),
            R"({"trades":{"is_evicted":true,"evicted_describe":"kicked",)"
            R"("evicted_level_detail":[{"sub_market":"HK","market":"HK"}]}})");
}

}  // namespace
}  // namespace binding::ws_api
