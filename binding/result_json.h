// The JSON texts promises are settled with. Compact, fields in declared order; written on the
// JavaScript thread just before settling. A value that cannot be written is a fault.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "engine/util/json/value.h"

namespace binding {

// Response headers as the engine hands them over: lower-case name to text.
using HeaderMap = std::unordered_map<std::string, std::string>;

// {"code": u8, "data": any}
std::string quote_response_to_json(std::uint8_t code, const engine::util::json::Value& data);
// {"data": any, "headers": {text: text}}; the headers in the map's iteration order.
std::string js_api_response_to_json(const engine::util::json::Value& data, const HeaderMap& headers);

// Error records are written by the module that defines them (`api_error_to_json` comes with the
// engine's error record); settle_result takes the writer as a parameter so the binding does not
// depend on that module.

}  // namespace binding
