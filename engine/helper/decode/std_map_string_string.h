// The text-map reader of the quote socket's client features, with the same rules as
// map_string_string.h over plain texts. Log target "engine::helper::decode::std_map_string_string".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/util/json/record.h"

namespace engine::helper::decode::std_map_string_string {

using TextMap = std::unordered_map<std::string, std::string>;

// From a value the enclosing record's reader has buffered; usable as `.read_with(…)`.
util::json::ReadResult<TextMap> read_std_map_string_string(const util::json::Value& value);
// From the JSON text of one value; errors end with " at line L column C".
std::expected<TextMap, std::string> read_std_map_string_string(std::string_view json_text);

}  // namespace engine::helper::decode::std_map_string_string

namespace engine::helper::decode {
using std_map_string_string::read_std_map_string_string;
using std_map_string_string::TextMap;
}  // namespace engine::helper::decode
