// JSON forms of `Market`, `MarketRegion` and `Currency`: each is written as its text and read from
// a JSON string through its parser, so any text reads (an unknown code becomes the other variant).
// A value that is not a string fails with the invalid-type error expecting "a string".
#pragma once

#include "engine/components/markets/currency.h"
#include "engine/components/markets/market.h"
#include "engine/util/json/record.h"

namespace engine::components::markets {

template <class T, auto Parse>
util::json::ReadResult<T> read_code_json(const util::json::Value& value) {
  if (!value.is_string()) return std::unexpected(util::json::invalid_type(value, "a string"));
  return Parse(value.as_string());
}

}  // namespace engine::components::markets

template <>
struct engine::util::json::ReadJson<engine::components::markets::Market> {
  static ReadResult<engine::components::markets::Market> read(const Value& v, const Context&) {
    using namespace engine::components::markets;
    return engine::components::markets::read_code_json<Market, &parse_market>(v);
  }
};
template <>
struct engine::util::json::WriteJson<engine::components::markets::Market> {
  static void write(Writer& w, const engine::components::markets::Market& m) {
    w.string(engine::components::markets::market_name(m));
  }
};

template <>
struct engine::util::json::ReadJson<engine::components::markets::MarketRegion> {
  static ReadResult<engine::components::markets::MarketRegion> read(const Value& v, const Context&) {
    using namespace engine::components::markets;
    return engine::components::markets::read_code_json<MarketRegion, &parse_market_region>(v);
  }
};
template <>
struct engine::util::json::WriteJson<engine::components::markets::MarketRegion> {
  static void write(Writer& w, const engine::components::markets::MarketRegion& r) {
    w.string(engine::components::markets::market_region_name(r));
  }
};

template <>
struct engine::util::json::ReadJson<engine::components::markets::Currency> {
  static ReadResult<engine::components::markets::Currency> read(const Value& v, const Context&) {
    using namespace engine::components::markets;
    return engine::components::markets::read_code_json<Currency, &parse_currency>(v);
  }
};
template <>
struct engine::util::json::WriteJson<engine::components::markets::Currency> {
  static void write(Writer& w, const engine::components::markets::Currency& c) {
    w.string(engine::components::markets::currency_name(c));
  }
};
