// The JSON form of a `Stock`: an object of its members in declaration order. Decimals are strings
// holding their text (scale kept), absent values null, counters their text (the empty counter an
// empty string), `extra_data` an object tagged by "type", each session quote {"data": …}; depths,
// brokers, trades and sequences never reach JSON.
#pragma once

#include <string>

#include "engine/components/stock/stock_record.h"

namespace engine::util::json {
class Writer;
}

namespace engine::components::stock {

void write_quote_data_json(util::json::Writer& w, const QuoteData& data);
void write_stock_json(util::json::Writer& w, const Stock& stock);
std::string stock_to_json(const Stock& stock);

}  // namespace engine::components::stock
