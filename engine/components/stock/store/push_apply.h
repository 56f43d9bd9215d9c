// Applying quote pushes to a `StockStore`: the typed records made from the gateway's push
// messages, and one call per push kind that runs the merge through `update_stock` and, for the
// four price pushes, moves the counter's live K-line series afterwards (outside the write lock).
//
// Nothing the gateway sends ends in a fault: an undecodable body, an unreadable counter or an
// unreadable count text ("rise", "fall", "flatline") fails that push with an error text and
// leaves the store untouched.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/components/stock/push_records.h"
#include "engine/components/stock/store/stock_store.h"

namespace zq::quote::gateway {
class QuoteList;
class QuoteDetail;
class QuoteOptionPrice;
class QuoteOptionListPrice;
class QuoteDepth;
class BrokerList;
class QuoteTrades;
}  // namespace zq::quote::gateway

namespace engine::components::stock {

std::expected<NewQuoteList, std::string> new_quote_list(const zq::quote::gateway::QuoteList& push);
std::expected<NewQuoteDetail, std::string> new_quote_detail(const zq::quote::gateway::QuoteDetail& push);
std::expected<OptionPricePush, std::string> option_price_push(const zq::quote::gateway::QuoteOptionPrice& push);
std::expected<OptionListPricePush, std::string> option_list_price_push(
    const zq::quote::gateway::QuoteOptionListPrice& push);
std::expected<DepthPush, std::string> depth_push(const zq::quote::gateway::QuoteDepth& push);
std::expected<BrokerPush, std::string> broker_push(const zq::quote::gateway::BrokerList& push);
// Copies only the newest `kMaxTrades` rows.
std::expected<TradesPush, std::string> trades_push(const zq::quote::gateway::QuoteTrades& push);

// The same conversions into a default-made record (the push step's own slot, so that the record
// is not moved on the way); the error text, if any, and then the record is not to be used.
std::optional<std::string> read_push_into(const zq::quote::gateway::QuoteList& push, NewQuoteList& out);
std::optional<std::string> read_push_into(const zq::quote::gateway::QuoteDetail& push, NewQuoteDetail& out);
std::optional<std::string> read_push_into(const zq::quote::gateway::QuoteOptionPrice& push, OptionPricePush& out);
std::optional<std::string> read_push_into(const zq::quote::gateway::QuoteOptionListPrice& push,
                                          OptionListPricePush& out);
std::optional<std::string> read_push_into(const zq::quote::gateway::QuoteDepth& push, DepthPush& out);
std::optional<std::string> read_push_into(const zq::quote::gateway::BrokerList& push, BrokerPush& out);
std::optional<std::string> read_push_into(const zq::quote::gateway::QuoteTrades& push, TradesPush& out);

// What a price push offers the live candles.
quote::line::KlineQuote kline_quote(const NewQuoteList& push);
quote::line::KlineQuote kline_quote(const NewQuoteDetail& push);
quote::line::KlineQuote kline_quote(const OptionPricePush& push);
quote::line::KlineQuote kline_quote(const OptionListPricePush& push);

void apply_push(StockStore& store, const NewQuoteList& push);
void apply_push(StockStore& store, const NewQuoteDetail& push);
void apply_push(StockStore& store, const OptionPricePush& push);
void apply_push(StockStore& store, const OptionListPricePush& push);
void apply_push(StockStore& store, const DepthPush& push);
void apply_push(StockStore& store, const BrokerPush& push);
void apply_push(StockStore& store, const TradesPush& push);

// The receive loop's store step for one push packet: decodes the body of commands 102 to 108 and
// applies it; every other command changes nothing. The error is the decode or conversion text.
std::expected<void, std::string> apply_push_body(StockStore& store, std::uint32_t command, std::string_view body);

}  // namespace engine::components::stock
