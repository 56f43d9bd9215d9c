// `read_text_response_data`: the reader of the `data` member of a plain text-channel response,
// which carries a JSON document wrapped in strict Base64 (standard alphabet, "=" padding).
//
// Fails with the string reader's error when the member is not a text, with the Base64 decoder's
// text ("Invalid padding", "Invalid symbol 10, offset 4.", …) when it does not decode, and with the
// JSON reader's text and position ("EOF while parsing a value at line 1 column 0") when the bytes
// are not exactly one JSON document.
#pragma once

#include "engine/util/json/record.h"
#include "engine/util/json/value.h"

namespace engine::ws::text {

util::json::ReadResult<util::json::Value> read_text_response_data(const util::json::Value& member);

}  // namespace engine::ws::text
