// The JSON of the quote exports' results: the value that stands under "data" in the {code, data}
// text a quote promise resolves with.
//
// Rules: every key of a record is written, in the record's declared order, also at its default
// (an empty text "", a zero 0, an empty list []); 64-bit integers and integer codes (enumerations
// included) are JSON numbers with all their digits, never strings; texts are written as the answer
// carries them; an absent nested record is null; `channel_info` is an object with one member per
// entry, in no defined order. `Kline` decimals are strings of their plain text at their own scale.
// The values are ordered trees, written as text by the caller; nothing here can fail.
#pragma once

#include <span>
#include <string>

#include "engine/components/quote/line/candle.h"
#include "engine/components/stock/stock_record.h"
#include "engine/util/json/value.h"
#include "engine/util/json/write.h"
#include "engine/ws/binary/client/quote_requests.h"

namespace zq::quote::gateway {
class OrderBookResponse;
class QuoteLevelStatus;
}  // namespace zq::quote::gateway

namespace binding::ws_api {

namespace gw = ::zq::quote::gateway;
using engine::ws::binary::client::QuoteDetailResponse;

// The {"code": 0, "data": …} text a quote promise resolves with, the data written into the writer
// by `write_data`.
template <class WriteData>
std::string ok_answer_text(WriteData&& write_data) {
  engine::util::json::Writer w;
  w.reserve(4096);
  w.begin_object();
  w.key("code");
  w.number(std::uint64_t{0});
  w.key("data");
  write_data(w);
  w.end_object();
  return w.take();
}

// `quoteList`: {"securities": [{counter_id, latency, field (or null), sub_market, tags,
// amount_precision, support_overnight}]}, a field with its 65 keys.
engine::util::json::Value quote_list_data(const gw::GetStocksFieldsResponse& answer);
// `optionList`: {"securities": [{counter_id, field (or null), sub_market, tags}]}, a field with its
// 23 keys.
engine::util::json::Value option_list_data(const gw::OptionFieldsResponse& answer);
// `quoteDetail`: {"type": "quote_detail" | "quote_option_detail" | "quote_warrant_detail", then the
// keys of the held record}.
engine::util::json::Value quote_detail_data(const QuoteDetailResponse& answer);
// The three above written straight into `w` as one value, the same text as the tree's; no tree is
// built.
void write_quote_list_data(engine::util::json::Writer& w, const gw::GetStocksFieldsResponse& answer);
void write_option_list_data(engine::util::json::Writer& w, const gw::OptionFieldsResponse& answer);
void write_quote_detail_data(engine::util::json::Writer& w, const QuoteDetailResponse& answer);
// The whole {"code": 0, "data": …} text of a `quoteDetail` answer, written in one string that is
// then the promise's: no writer, no copy of the data's text.
std::string quote_detail_answer_text(const QuoteDetailResponse& answer);
// The same text appended to `out`.
void append_quote_detail_answer_text(std::string& out, const QuoteDetailResponse& answer);
// `quoteKline`: {"klines": [{open, close, high, low, amount, balance, timestamp, factor_a, factor_b,
// trade_session}]}.
engine::util::json::Value kline_data(std::span<const engine::components::quote::line::Kline> rows);
// `quoteTrade`: [{sequence_id, exchange_id, price, amount, timestamp, direction, trade_type,
// trade_session}], no object around it.
engine::util::json::Value trades_data(std::span<const engine::components::stock::Trade> rows);
// `quoteOrderBook`: {counter_id, sequence, asks (or null), bids (or null), rejected}.
engine::util::json::Value order_book_data(const gw::OrderBookResponse& answer);
// `userQuote`: {"trades": {is_evicted, evicted_describe, evicted_level_detail}}; the key is
// "trades" although the value is a level status.
engine::util::json::Value user_quote_data(const gw::QuoteLevelStatus& status);

}  // namespace binding::ws_api
