// JSON forms of `Counter`, `ProductType` and `SubTypes`.
//
// A counter is a JSON string of its text; the empty counter (and any counter whose product part
// is empty) is written as the empty string, and both "" and "--" read as the empty counter. Any
// other text is parsed; a parse failure fails the surrounding record with the parse message.
// `ReadJson<Counter>` serves argument texts (`read_text`, with positions) and parsed answers
// (`read_value`) alike.
#pragma once

#include <array>
#include <expected>

#include "engine/components/stock/counter.h"
#include "engine/components/stock/product_type.h"
#include "engine/components/stock/sub_types.h"
#include "engine/util/json/record.h"

namespace engine::components::stock {

// The variant names of the JSON form, in code order; "Unknown" is code 0. "--" is not accepted.
constexpr auto json_enum(const ProductType*) {
  using util::json::name;
  return std::array{
      name("Unknown", ProductType::Unknown), name("ST", ProductType::ST),   name("ETF", ProductType::ETF),
      name("UT", ProductType::UT),           name("WT", ProductType::WT),   name("MMF", ProductType::MMF),
      name("IX", ProductType::IX),           name("ZQ", ProductType::ZQ),   name("BK", ProductType::BK),
      name("OP", ProductType::OP),           name("DLC", ProductType::DLC), name("VA", ProductType::VA),
      name("PE", ProductType::PE),           name("TN", ProductType::TN),
  };
}

void counter_to_json_string(util::json::Writer& writer, const Counter& counter);
// A parse result as a reader result: the parse message becomes the reader's error message.
util::json::ReadResult<Counter> counter_parse_error(std::expected<Counter, CounterError> parsed);
// Reads a counter from a JSON value (anything but a string: invalid type, expected "a string").
util::json::ReadResult<Counter> counter_id_from_text_opt(const util::json::Value& value);
// The same reading over a JSON argument text; errors carry " at line L column C".
std::expected<Counter, std::string> counter_id_from_json_text(std::string_view json_text);
// A product kind by its exact JSON variant name.
util::json::ReadResult<ProductType> read_product_type(const util::json::Value& value);
// An unsigned 16-bit number (the reader's "u16" errors otherwise) of which the low ten bits stay.
util::json::ReadResult<SubTypes> read_sub_types(const util::json::Value& value);

}  // namespace engine::components::stock

template <>
struct engine::util::json::ReadJson<engine::components::stock::Counter> {
  static ReadResult<engine::components::stock::Counter> read(const Value& v, const Context&) {
    return engine::components::stock::counter_id_from_text_opt(v);
  }
};
template <>
struct engine::util::json::WriteJson<engine::components::stock::Counter> {
  static void write(Writer& w, const engine::components::stock::Counter& c) {
    engine::components::stock::counter_to_json_string(w, c);
  }
};

template <>
struct engine::util::json::ReadJson<engine::components::stock::SubTypes> {
  static ReadResult<engine::components::stock::SubTypes> read(const Value& v, const Context&) {
    return engine::components::stock::read_sub_types(v);
  }
};
template <>
struct engine::util::json::WriteJson<engine::components::stock::SubTypes> {
  static void write(Writer& w, engine::components::stock::SubTypes t) {
    w.number(static_cast<std::uint64_t>(t.bits()));
  }
};
