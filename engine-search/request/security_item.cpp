#include "engine-search/request/security_item.h"

namespace engine_search::request {

namespace json = engine::util::json;

json::ReadResult<std::string> read_text_or_null(const json::Value& value) {
  if (value.is_null()) return std::string();
  if (value.is_string()) return value.as_string();
  return std::unexpected(json::invalid_type(value, "a string"));
}

std::expected<SecurityItem, std::string> read_security_item(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct SecurityItem").message);
  // Text mode: a repeated field is an error, as the record's own rules want.
  auto r = json::read<SecurityItem>(value, json::Context{json::Mode::text});
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace engine_search::request
