// Parsing JSON text into a `Value`.
//
// The whole text is parsed before anything is converted. Syntax faults are reported with the
// reader's own wording ("EOF while parsing a list", "expected `,` or `}`", "trailing characters",
// "recursion limit exceeded", "invalid unicode code point", …) and where reading stopped, as
// " at line L column C" (lines from 1; the column counts bytes, the last byte read or the
// offending byte). Arrays and objects may nest 128 deep; invalid UTF-8 in a text, a truncated text
// and a number too large for a double (1e400) are errors, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/util/json/value.h"

namespace engine::util::json {

inline constexpr std::size_t max_depth = 128;

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct ParseError {
  std::string message;  // without the position
  Position position;
  // "message at line L column C"
  std::string text() const;
};

std::expected<Value, ParseError> parse(std::string_view text);

// True when `parse` would accept `text`; reads it once and keeps nothing of it (no allocation).
bool well_formed(std::string_view text);

// Where, relative to a value of a parsed text, an error points.
enum class Anchor : std::uint8_t {
  end,      // after the value's last byte (a scalar or container that was read)
  first,    // at the value's first byte (a value that should not be there)
  before,   // before the value's first byte (a container refused without being entered)
  key_end,  // after the closing quote of the key of the member holding the value
};

// The position, in `text`, of `node` (a value inside `root`, which `parse(text)` returned).
Position position_of(std::string_view text, const Value& root, const Value& node, Anchor anchor);

// The position just after the first `offset` bytes of `text`.
Position position_at(std::string_view text, std::size_t offset);

}  // namespace engine::util::json
