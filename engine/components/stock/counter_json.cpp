/*
 * Turns counters, product kinds and sub-type bits into and out of JSON values. Text reads settle
 * the two empty spellings first and pass the rest to the parser, whose failure message is carried
 * on as a reader error.
 */
#include "engine/components/stock/counter_json.h"

namespace engine::components::stock {

void counter_to_json_string(util::json::Writer& writer, const Counter& counter) {
  // The first separator sits at 0 for "--" as well as for a text such as "/HK/700", so this one
  // test covers both.
  if (counter.first_separator() == 0) {
    writer.string("");
    return;
  }
  writer.string(counter.text());
}

util::json::ReadResult<Counter> counter_parse_error(std::expected<Counter, CounterError> parsed) {
  if (parsed) return *parsed;
  return std::unexpected(util::json::custom_error(std::move(parsed.error().message)));
}

util::json::ReadResult<Counter> counter_id_from_text_opt(const util::json::Value& value) {
  if (!value.is_string()) return std::unexpected(util::json::invalid_type(value, "a string"));
  const std::string& text = value.as_string();
  // "--" holds no "/", so parse_counter would refuse it.
  if (text.empty() || text == "--") return counter_default();
  return counter_parse_error(parse_counter(text));
}

std::expected<Counter, std::string> counter_id_from_json_text(std::string_view json_text) {
  return util::json::read_text<Counter>(json_text);
}

util::json::ReadResult<ProductType> read_product_type(const util::json::Value& value) {
  return util::json::read_enum<ProductType>(value);
}

util::json::ReadResult<SubTypes> read_sub_types(const util::json::Value& value) {
  auto bits = util::json::read<std::uint16_t>(value);
  if (!bits) return std::unexpected(std::move(bits.error()));
  return SubTypes::from_bits(*bits);
}

}  // namespace engine::components::stock
