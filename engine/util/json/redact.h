// The masking of secret members in JSON values that log lines show: the value of every member
// whose name contains "token" or "password", or is "otp" (the one-time password answers of the
// sockets), in any letter case (or is one of `extra`) becomes "[[REDACTED]]", at any depth.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/util/json/value.h"

namespace engine::util::json {

inline constexpr std::string_view redacted = "[[REDACTED]]";

// A member name whose value a log line never shows.
bool is_secret_field_name(std::string_view name) noexcept;
// A copy with secret members masked at any depth; `extra` are further member names to mask.
Value redact_for_log(const Value& value, const std::unordered_set<std::string>& extra = {});

}  // namespace engine::util::json
