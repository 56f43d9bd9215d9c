// The pushes 100 to 110 of the binary socket: each body becomes a `PushEvent` for JavaScript (the
// topic, the push as JSON, its counter, its command), handed to the wire's push sink (or, without
// one, sent on its push channel) first; the quote pushes 102 to 108 are then merged into the stock
// store (and 102, 103, 106, 107 move the counter's live K-line candles). A market-clear notice
// (100) that names a sub-market not acted on within the last 600 of its timestamps starts a
// market-clear driver, detached.
//
// A body that does not decode, a counter id that is not a counter, or a rise/fall/flatline text
// that is not an integer fail the push before anything is sent or merged; the receive task logs the
// error and goes on with the next message.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "engine/components/stock/push_records.h"
#include "engine/components/stock/store/stock_store.h"
#include "engine/ws/binary/command.h"
#include "engine/ws/binary/market_clear.h"

namespace engine::ws::binary {

// Starts the market-clear driver for the sub-markets that passed the filter. Installed by the dual
// connection; without one the notice is only sent on.
using MarketClearStarter = std::function<void(std::vector<std::string> sub_markets)>;
void set_market_clear_starter(MarketClearStarter starter);

// A push read and converted, before anything is sent or merged.
struct PreparedPush {
  PushEvent event;  // body not yet moved in
  std::variant<std::monostate, components::stock::NewQuoteDetail, components::stock::NewQuoteList,
               components::stock::DepthPush, components::stock::BrokerPush, components::stock::OptionPricePush,
               components::stock::OptionListPricePush, components::stock::TradesPush>
      record;
  std::vector<std::string> cleared_sub_markets;  // 100: what passed the filter
};

// The topic of a trades push: "quote/trades", or by the first trade's session 1 "quote/pretrades",
// 2 "quote/aftertrades", 4 "quote/nighttrades".
std::string_view trades_topic(std::int32_t first_trade_session, bool has_trades) noexcept;

// Decodes and converts one push of commands 100 to 110 (for 100 also runs the market-clear filter
// on `seen`). The error is the decoder's or converter's text.
std::expected<PreparedPush, std::string> prepare_push(std::uint32_t command, std::string_view body,
                                                      MarketClearSeen& seen);

// The store step of a prepared push (nothing for 100, 101, 109, 110).
void apply_prepared_push(components::stock::StockStore& store, const PreparedPush& push);

}  // namespace engine::ws::binary
