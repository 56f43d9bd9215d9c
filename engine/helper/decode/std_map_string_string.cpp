/*
 * Gives the shared text-map reader this module's log target and offers it for a buffered value or
 * for raw JSON text.
 */
#include "engine/helper/decode/std_map_string_string.h"

#include "engine/helper/decode/text_map_impl.h"

namespace engine::helper::decode::std_map_string_string {
namespace {
constexpr std::string_view target = "engine::helper::decode::std_map_string_string";
}

util::json::ReadResult<TextMap> read_std_map_string_string(const util::json::Value& value) {
  return detail::read_text_map(value, target);
}

std::expected<TextMap, std::string> read_std_map_string_string(std::string_view json_text) {
  auto root = util::json::parse(json_text);
  if (!root) return std::unexpected(root.error().text());
  auto r = detail::read_text_map(*root, target);
  // The reader's error carries no position; the text and the parsed root are passed along so that
  // one can be appended.
  if (!r) return std::unexpected(util::json::error_text(json_text, *root, r.error()));
  return std::move(*r);
}

}  // namespace engine::helper::decode::std_map_string_string
