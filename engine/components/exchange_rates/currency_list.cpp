#include "engine/components/exchange_rates/currency_list.h"

#include <algorithm>

#include "engine/components/markets/markets_json.h"

namespace engine::components::exchange_rates {

namespace json = util::json;

json::ReadResult<std::uint8_t> read_precision(const json::Value& value) {
  if (value.kind() == json::Kind::unsigned_integer)
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(value.as_u64(), 255));
  if (value.kind() == json::Kind::signed_integer)
    return std::unexpected(json::invalid_value(value, "a non-negative integer"));
  return std::unexpected(json::invalid_type(value, "a non-negative integer"));
}

json::ReadResult<CurrencyConfig> read_json_config(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  // The text is read as an argument is: strictly (a repeated key, a fifth element or anything
  // after the value fails), with the parser's nesting limit.
  auto config = json::read_text<CurrencyConfig>(value.as_string());
  if (!config) return std::unexpected(json::custom_error(std::move(config.error())));
  return std::move(*config);
}

}  // namespace engine::components::exchange_rates
