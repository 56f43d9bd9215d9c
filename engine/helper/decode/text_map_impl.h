// Private: the steps shared by the two text-map readers.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/util/json/record.h"

namespace engine::helper::decode::detail {

using TextMap = std::unordered_map<std::string, std::string>;

// Reads an object into a map of texts; members that cannot stand as a text are left out, with a
// debug line under `target` for null, arrays and objects.
util::json::ReadResult<TextMap> read_text_map(const util::json::Value& value, std::string_view target);

// True when `s` holds a character that is not Unicode white space.
bool has_non_space(std::string_view s);

}  // namespace engine::helper::decode::detail
