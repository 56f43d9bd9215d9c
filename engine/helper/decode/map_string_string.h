// Maps whose values are meant as texts (HTTP headers, request meta): any JSON object is accepted,
// every scalar member becomes a text and the members that cannot stand as a text are left out.
// Log target "engine::helper::decode::map_string_string".
//
// Per member, after a repeated key has replaced the earlier value: a text is kept as it is when it
// holds a character that is not white space (otherwise left out silently); an integer gives its
// digits; any other number its shortest float form ("1.5", "2.0", "1e16", "1e-6"); true and false
// give "1" and "0"; null, arrays and objects are left out with the debug line
// "ignore non-string-able value: {compact JSON}". A value that is not an object is
// "invalid type: …, expected a map".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/util/json/record.h"

namespace engine::helper::decode::map_string_string {

// The engine's small text: std::string keeps texts of up to 15 bytes in place, without an
// allocation of their own, which covers most header names and values.
using CompactText = std::string;
using CompactTextMap = std::unordered_map<CompactText, CompactText>;

// From a value the enclosing record's reader has buffered; usable as `.read_with(…)`.
util::json::ReadResult<CompactTextMap> read_map_string_string(const util::json::Value& value);
// From the JSON text of one value; errors end with " at line L column C".
std::expected<CompactTextMap, std::string> read_map_string_string(std::string_view json_text);

}  // namespace engine::helper::decode::map_string_string

namespace engine::helper::decode {
using map_string_string::CompactText;
using map_string_string::CompactTextMap;
using map_string_string::read_map_string_string;
}  // namespace engine::helper::decode
