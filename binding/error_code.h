// The messages of the engine's own error codes live with the codes (engine/api/http/error.h); the
// binding layer keeps its name for them.
#pragma once

#include <string>

#include "engine/api/http/error.h"

namespace binding {

using engine::api::http::ErrorCode;
using engine::api::http::error_code_message;

}  // namespace binding
