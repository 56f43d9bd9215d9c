// The engine side of the quote exports: each task runs one request on the given client, does the
// store and subscription steps, and returns the typed result. The binding binds the context (the
// dual connection's current client and stores), settles the promise and writes the JSON.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/api/http/result.h"
#include "engine/components/quote/line/candle.h"
#include "engine/components/quote/line/kline_type.h"
#include "engine/components/stock/subscription_store.h"
#include "engine/ws/binary/client/quote_requests.h"
#include "engine/ws/state/subscription_state.h"

namespace zq::quote::gateway {
class OrderBookResponse;
class QuoteLevelStatus;
}  // namespace zq::quote::gateway

namespace engine::ws::binary::client {

using components::stock::SubscriptionEntry;

// The binding's owner key of the quote exports' subscriptions.
inline constexpr std::string_view binding_owner = "lumo";

struct QuoteTaskContext {
  BinaryClient client;
  StockStore* store = nullptr;
  components::stock::SubscriptionStore* subscriptions = nullptr;
  // Records requested entries when there is no `subscription_state`; the flag is true only for an
  // answer over the binary socket (the HTTP road subscribes nothing, so the bits stay wanted).
  std::function<void(std::span<const SubscriptionEntry>, bool)> note_requests;
  // The shared subscription state. A request with sub types then asks there before it is sent
  // (taking the send turn until it is queued) and its answer is noted there, less the bits a
  // release took back meanwhile (ws_state.h).
  state::SubscriptionState* subscription_state = nullptr;
};

struct KlineParams {
  Counter counter_id;
  components::quote::line::KlineType line_type = components::quote::line::KlineType::per_minute;
  std::uint32_t line_num = 0;
  std::int64_t timestamp = 0;
  std::int32_t direction = 0;
  std::int32_t adjust_type = 0;
  std::int32_t kline_session = 0;
  bool registered = false;
};

struct TradeParams {
  Counter counter_id;
  std::int32_t count = 0;
  std::int32_t last_trade_session = 3;
  std::int64_t last_sequence_id = 0;
  std::int32_t trade_type = 3;
  SubTypes subtypes;
};

struct OrderBookParams {
  Counter counter_id;
  SubTypes subtypes;
  std::int32_t data_level = 0;
};

api::http::AsyncResult<gw::GetStocksFieldsResponse> quote_list_task(QuoteTaskContext ctx, std::vector<Counter> counters,
                                                                     SubTypes sub_types);
api::http::AsyncResult<gw::OptionFieldsResponse> option_list_task(QuoteTaskContext ctx, std::vector<Counter> counters,
                                                                   SubTypes sub_types);
api::http::AsyncResult<QuoteDetailResponse> quote_detail_task(QuoteTaskContext ctx, Counter counter, SubTypes sub_types);
api::http::AsyncResult<std::vector<components::quote::line::Kline>> quote_kline_task(QuoteTaskContext ctx,
                                                                                     KlineParams params);
api::http::AsyncResult<std::vector<components::stock::Trade>> quote_trade_task(QuoteTaskContext ctx, TradeParams params);
api::http::AsyncResult<gw::OrderBookResponse> quote_order_book_task(QuoteTaskContext ctx, OrderBookParams params);
api::http::AsyncResult<gw::QuoteLevelStatus> user_quote_task(QuoteTaskContext ctx);

}  // namespace engine::ws::binary::client
