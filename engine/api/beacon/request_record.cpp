/*
 * Builds a request's trace id and masks secrets in JSON bodies. `new_uber_trace_id` draws the
 * random number and leaves the text to `uber_trace_id_from`, whose result depends on its arguments
 * alone; `redact_json_value` recurses through a body, testing member names with
 * `is_sensitive_key`.
 */
#include "engine/api/beacon/request_record.h"

#include <charconv>
#include <random>
#include <string_view>


namespace engine::api::beacon {

UberTraceId uber_trace_id_from(std::chrono::system_clock::time_point now, std::uint32_t r) noexcept {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto nanos = since > 0 ? static_cast<std::uint64_t>(since) : std::uint64_t{0};
  // "{nanos:x}{r:08x}:{r:x}:0:1", written by hand: one is made for every request.
  UberTraceId id;
  char* const buf = id.bytes_;
  // Cannot run out of room: 64 bits take at most 16 hex digits.
  char* p = std::to_chars(buf, buf + 16, nanos, 16).ptr;
  // Keeps leading zeros, which `to_chars` below drops: r 0x1f gives "0000001f" here and "1f" after
  // the colon.
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(r >> shift) & 0xF];
  *p++ = ':';
  p = std::to_chars(p, p + 8, r, 16).ptr;
  for (char c : std::string_view(":0:1")) *p++ = c;
  id.size_ = static_cast<std::uint8_t>(p - buf);
  return id;
}

UberTraceId new_uber_trace_id(std::chrono::system_clock::time_point now) {
  // One generator per thread, seeded at its first use, needs no lock.
  thread_local std::mt19937 random{std::random_device{}()};
  return uber_trace_id_from(now, static_cast<std::uint32_t>(random()));
}

bool is_sensitive_key(std::string_view key) noexcept {
  return key.find("token") != std::string_view::npos || key.find("password") != std::string_view::npos;
}

util::json::Value redact_json_value(const util::json::Value& value, const std::unordered_set<std::string>& extra) {
  if (value.is_array()) {
    util::json::Array items;
    items.reserve(value.as_array().size());
    for (const auto& item : value.as_array()) items.push_back(redact_json_value(item, extra));
    return items;
  }
  if (value.is_object()) {
    util::json::Object members;
    members.reserve(value.as_object().size());
    for (const auto& member : value.as_object()) {
      // A matching name replaces the whole subtree without descending: {"token":{"a":1}} becomes
      // {"token":"[[REDACTED]]"}. Names in `extra` must match exactly.
      members.push_back(util::json::Member{member.key, is_sensitive_key(member.key) || extra.contains(member.key)
                                                           ? util::json::Value("[[REDACTED]]")
                                                           : redact_json_value(member.value, extra)});
    }
    return members;
  }
  return value;
}

}  // namespace engine::api::beacon
