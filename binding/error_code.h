// The messages of the engine's own error codes (the codes themselves are the engine error record's,
// engine/api/http/error.h): the code's label ("Error.Code." and its key word) in the current
// language. A rejected request leads with it, and WebSocket errors carry it as their "msg".
#pragma once

#include <string>

#include "engine/api/http/error.h"

namespace binding {

using engine::api::http::ErrorCode;

// The translation of the code's key in the current language, or the key itself when no table has
// it. Any thread; no side effect; computed when asked, so a stored message keeps its language.
std::string error_code_message(ErrorCode code);

}  // namespace binding
