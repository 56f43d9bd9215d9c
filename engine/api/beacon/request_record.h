// Pieces of the request record that other layers share: the trace id every attempt carries and the
// masking of JSON bodies shown in telemetry and log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/util/json/value.h"

namespace engine::api::beacon {

// "<ns since the epoch, hex><r as 8 hex digits>:<r, hex>:0:1" for a random 32-bit r; the time 0
// before the epoch. Example: ns 0x17f2a1b2c3d4e5f6 and r 0xab12cd give
// "17f2a1b2c3d4e5f600ab12cd:ab12cd:0:1". The text is held in place: one is made for every request,
// and it needs no allocation.
class UberTraceId {
 public:
  std::string_view view() const noexcept { return {bytes_, size_}; }

 private:
  friend UberTraceId uber_trace_id_from(std::chrono::system_clock::time_point now, std::uint32_t r) noexcept;
  char bytes_[40];  // 16 + 8 + 1 + 8 + 4 at most
  std::uint8_t size_ = 0;
};
UberTraceId new_uber_trace_id(std::chrono::system_clock::time_point now);
UberTraceId uber_trace_id_from(std::chrono::system_clock::time_point now, std::uint32_t r) noexcept;

// True when the member name contains "token" or "password" (case-sensitive).
bool is_sensitive_key(std::string_view key) noexcept;

// A copy in which every member with a sensitive name, or one of the names in `extra` (the fields a
// request asked to keep secret with "x-encrypted"), at any depth, holds the string "[[REDACTED]]"
// whatever it held before; everything else, and the order, stays.
util::json::Value redact_json_value(const util::json::Value& value, const std::unordered_set<std::string>& extra = {});

}  // namespace engine::api::beacon
