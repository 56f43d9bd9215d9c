/*
 * Finds an error code's key, then looks up that key's label text.
 */
#include "binding/error_code.h"

#include "engine/app/labels.h"

namespace binding {

std::string error_code_message(ErrorCode code) { return engine::app::label_text(engine::api::http::error_code_key(code)); }

}  // namespace binding
