// The parameter records of the quote and subscription exports, read from the one JSON text each
// export takes.
//
// Rules (strict: none of the tolerant server-record rules apply, except the lenient 64-bit
// integers `timestamp` and `last_sequence_id`):
// - A record is an object (keys in any order, matched exactly, unknown keys skipped with whatever
//   they hold, a repeated field "duplicate field `x`", the first absent required field in declared
//   order "missing field `x`") or an array of its fields in declared order ("invalid length N,
//   expected struct X with M elements" when it ends before a required field; an element past the
//   last field is "trailing characters"). Anything else is "invalid type: …, expected struct X".
// - Counter ids: "" and "--" are the empty counter; any other text must parse, else the counter
//   parser's own message. Sub types: an integer 0..65535 ("u16") of which the low ten bits stay.
// - Only white space may follow the value; nesting deeper than 128 is refused.
// - Every reason ends with " at line L column C".
//
// `read_*` give the reader's reason; the `*_argument` forms give the message that the export
// throws: "invalid quote list params: {text}: {reason}" and the like, or "invalid topics: {reason}"
// for the subscription exports. A failed read has no other effect.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/stock/counter.h"
#include "engine/components/stock/sub_types.h"
#include "engine/ws/binary/client/tasks.h"

namespace binding::ws_api {

using engine::components::stock::Counter;
using engine::components::stock::SubscriptionEntry;
using engine::components::stock::SubTypes;
using engine::ws::binary::client::KlineParams;
using engine::ws::binary::client::OrderBookParams;
using engine::ws::binary::client::TradeParams;

// `quoteList` and `optionList`: {counter_ids (required, may be empty), subtypes (0)}.
struct ListParams {
  std::vector<Counter> counter_ids;
  SubTypes subtypes;
  friend bool operator==(const ListParams&, const ListParams&) = default;
};

// `quoteDetail`: {counter_id (required), subtypes (0)}.
struct DetailParams {
  Counter counter_id;
  SubTypes subtypes;
  friend bool operator==(const DetailParams&, const DetailParams&) = default;
};

template <class T>
using ReadOutcome = std::expected<T, std::string>;

ReadOutcome<ListParams> read_list_params(std::string_view text);
ReadOutcome<DetailParams> read_detail_params(std::string_view text);
// `line_type` by the period reader (a name or a code); `direction` and `adjust_type` 0 or 1,
// `kline_session` 0, 100, 101 or 102; `registered` false when absent.
ReadOutcome<KlineParams> read_kline_params(std::string_view text);
// `last_trade_session` 3, `last_sequence_id` 0, `trade_type` 3 and `subtypes` 0 when absent.
ReadOutcome<TradeParams> read_trade_params(std::string_view text);
// {counter_id (required), subtypes (0), data_level (0)}.
ReadOutcome<OrderBookParams> read_order_book_params(std::string_view text);
// An array of {counter (also "counter_id"), subtypes}, both required; entries in the given order.
ReadOutcome<std::vector<SubscriptionEntry>> read_subscriptions(std::string_view text);
// An array of texts (the topic-text subscription exports).
ReadOutcome<std::vector<std::string>> read_topic_texts(std::string_view text);

// The readers above with the thrown message of their export.
ReadOutcome<ListParams> quote_list_argument(std::string_view text);
ReadOutcome<ListParams> option_list_argument(std::string_view text);
ReadOutcome<DetailParams> quote_detail_argument(std::string_view text);
ReadOutcome<KlineParams> quote_kline_argument(std::string_view text);
ReadOutcome<TradeParams> quote_trade_argument(std::string_view text);
ReadOutcome<OrderBookParams> order_book_argument(std::string_view text);
ReadOutcome<std::vector<SubscriptionEntry>> subscriptions_argument(std::string_view text);
ReadOutcome<std::vector<std::string>> topic_texts_argument(std::string_view text);

}  // namespace binding::ws_api
