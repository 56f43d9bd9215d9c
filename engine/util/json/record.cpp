/*
 * Builds the errors met while turning a parsed JSON tree into typed records, and renders them for
 * people and logs. An error holds a message and, where one value is to blame, a pointer to it with
 * an anchor; the line and column are worked out only when `error_text` is given the source text.
 * The remaining helpers serve record readers with variant names, expectation texts and a check for
 * repeated keys.
 */
#include "engine/util/json/record.h"

#include <fmt/format.h>

#include "engine/log/log.h"

namespace engine::util::json {
namespace {

constexpr std::string_view tolerant_target = "engine::helper::decode::de";

Anchor anchor_for(const Value& found) {
  // A container that is refused is not entered, so reading stopped before it.
  return found.is_array() || found.is_object() ? Anchor::before : Anchor::end;
}

}  // namespace

// The error points at `found` and does not copy it, so the tree has to stay alive and unmoved for
// as long as the error is used.
ReadError invalid_type(const Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", describe(found), expected), &found, anchor_for(found)};
}

ReadError invalid_value(const Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", describe(found), expected), &found, anchor_for(found)};
}

// For callers with only a description at hand: no value is attached, so `error_text` falls back to
// the end of the root.
ReadError invalid_type_text(std::string_view found, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", found, expected)};
}

ReadError invalid_value_text(std::string_view found, std::string_view expected) {
  return ReadError{fmt::format("invalid value: {}, expected {}", found, expected)};
}

ReadError invalid_length(std::size_t n, std::string_view expected) {
  return ReadError{fmt::format("invalid length {}, expected {}", n, expected)};
}

ReadError missing_field(std::string_view name) { return ReadError{fmt::format("missing field `{}`", name)}; }

ReadError duplicate_field(std::string_view name) { return ReadError{fmt::format("duplicate field `{}`", name)}; }

// Two names read "`a` or `b`", three read "one of `a`, `b`, `c`". With no names the word
// "expected" is dropped.
ReadError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string list;
  switch (expected.size()) {
    case 0: list = "there are no variants"; break;
    case 1: list = fmt::format("`{}`", expected[0]); break;
    case 2: list = fmt::format("`{}` or `{}`", expected[0], expected[1]); break;
    default:
      list = "one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i) list += ", ";
        list += fmt::format("`{}`", expected[i]);
      }
  }
  if (expected.empty()) return ReadError{fmt::format("unknown variant `{}`, {}", name, list)};
  return ReadError{fmt::format("unknown variant `{}`, expected {}", name, list)};
}

ReadError custom_error(std::string message) { return ReadError{std::move(message)}; }

// Swaps the first occurrence of the value's description for the description of its kind. The
// message comes back unchanged when no value is attached or its description does not occur in it.
// Reads through `error.at`, so the tree must still exist.
std::string message_without_value(const ReadError& error) {
  std::string out = error.message;
  if (!error.at) return out;
  const std::string shown = describe(*error.at);
  const auto at = out.find(shown);
  if (at != std::string::npos) out.replace(at, shown.size(), describe_kind(*error.at));
  return out;
}

// Accepts "name" or {"name": null}. Repeated keys count as separate members, so an object holding
// the same key twice is refused. A payload other than null is blamed on the payload itself, not on
// the object. The returned view points into `value` and must not outlive it.
ReadResult<std::string_view> variant_name(const Value& value) {
  if (value.is_string()) return std::string_view(value.as_string());
  if (value.is_object()) {
    const auto& object = value.as_object();
    if (object.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    if (!object[0].value.is_null()) return std::unexpected(invalid_type(object[0].value, "unit"));
    return std::string_view(object[0].key);
  }
  return std::unexpected(invalid_type(value, "string or map"));
}

// `text` must be the one `root` was parsed from, and the attached value must lie inside `root`,
// because the place is found by walking both in the same order.
std::string error_text(std::string_view text, const Value& root, const ReadError& error) {
  Position p = position_of(text, root, error.at ? *error.at : root, error.at ? error.anchor : Anchor::end);
  return fmt::format("{} at line {} column {}", error.message, p.line, p.column);
}

namespace detail {

void log_fallback(std::string_view error) {
  LOG_ERROR(tolerant_target, "fail to deserialize and fallback to default: {}", error);
}

void log_skip(std::string_view error) {
  LOG_INFO(tolerant_target, "skip element due to deserializing error: {}", error);
}

std::string struct_expected(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_expected(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// Looks only behind `index`, so among repeated keys just the last one gets false: with keys a, b,
// a the answer for a is true at index 0 and false at index 2. Each call is a linear scan.
bool has_later_key(const Object& object, std::size_t index, std::string_view key) {
  for (std::size_t i = index + 1; i < object.size(); ++i)
    if (object[i].key == key) return true;
  return false;
}

}  // namespace detail
}  // namespace engine::util::json
