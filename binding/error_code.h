// The engine's own error codes: failures the engine detects itself, as opposed to those a back-end
// answer reports. The number crosses into JSON ("code": 40005); the message is the code's label
// ("Error.Code." and the name) in the current language.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace binding {

enum class ErrorCode : std::uint16_t {
  General = 40000,
  Request = 40001,
  Marshal = 40002,
  Unmarshal = 40003,
  Timeout = 40004,
  WsNotReady = 40005,
  UnknownCert = 40006,
  WsClosed = 40007,
  Deduplicated = 40008,
  TimeoutNonRetry = 40009,
};

// "General", "Request", … the last segment of the label key.
std::string_view error_code_name(ErrorCode code) noexcept;
// "Error.Code.General", …
std::string error_code_key(ErrorCode code);
// The translation of the code's key in the current language, or the key itself when no table has
// it. Any thread; no side effect.
std::string error_code_message(ErrorCode code);

}  // namespace binding
