// The merge steps of the quote pushes: each folds one push record into a `Stock` copy and returns
// the changed fields. Price pushes take a field only when the pushed value is present (integers
// non-zero, texts non-empty) and differs; the session is chosen by `quote_src` and the stock's
// trading state. Mismatch checks only log (target "engine::ws::binary::proto") and overwrite.
#pragma once

#include <string>

#include "engine/components/stock/push_records.h"
#include "engine/components/stock/stock_record.h"

namespace engine::components::stock {

StockChanges convert_push_list(const NewQuoteList& push, Stock& stock);
StockChanges convert_push_detail(const NewQuoteDetail& push, Stock& stock);
StockChanges merge_push_quote(const OptionPricePush& push, Stock& stock);
StockChanges merge_push_option_quote(const OptionListPricePush& push, Stock& stock);
// The same four into `out` (emptied first), whose storage a caller may keep from push to push.
void convert_push_list(const NewQuoteList& push, Stock& stock, StockChanges& out);
void convert_push_detail(const NewQuoteDetail& push, Stock& stock, StockChanges& out);
void merge_push_quote(const OptionPricePush& push, Stock& stock, StockChanges& out);
void merge_push_option_quote(const OptionListPricePush& push, Stock& stock, StockChanges& out);
StockChanges apply_depths_push(const DepthPush& push, Stock& stock);
StockChanges apply_brokers_push(const BrokerPush& push, Stock& stock);
StockChanges apply_trades_push(const TradesPush& push, Stock& stock);

// Debug forms used in the mismatch lines: "None" / "Some(1.5)", and the record's name followed by
// its fields in declaration order.
std::string debug_optional(const OptDecimal& value);
std::string debug_record(const NewQuoteList& push);
std::string debug_record(const NewQuoteDetail& push);

}  // namespace engine::components::stock
