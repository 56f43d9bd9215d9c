#include "binding/error_code.h"

#include "engine/app/labels.h"

namespace binding {

std::string_view error_code_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::General: return "General";
    case ErrorCode::Request: return "Request";
    case ErrorCode::Marshal: return "Marshal";
    case ErrorCode::Unmarshal: return "Unmarshal";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::WsNotReady: return "WsNotReady";
    case ErrorCode::UnknownCert: return "UnknownCert";
    case ErrorCode::WsClosed: return "WsClosed";
    case ErrorCode::Deduplicated: return "Deduplicated";
    case ErrorCode::TimeoutNonRetry: return "TimeoutNonRetry";
  }
  return "General";
}

std::string error_code_key(ErrorCode code) { return "Error.Code." + std::string(error_code_name(code)); }

std::string error_code_message(ErrorCode code) { return engine::app::label_text(error_code_key(code)); }

}  // namespace binding
