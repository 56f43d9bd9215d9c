// Compact JSON writing.
//
// No white space; members in the order written; texts escaped with \" \\ \b \f \n \r \t and every
// other control character as a lower-case \u00xx, while "/" and non-ASCII characters are written as
// they are. Doubles take the shortest form that reads back to the same double (`format_double`);
// NaN and the infinities are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/util/json/value.h"

namespace engine::util::json {

class Writer {
 public:
  void null();
  void boolean(bool b);
  void number(std::uint64_t u);
  void number(std::int64_t i);
  void number(double d);
  void string(std::string_view s);
  void value(const Value& v);
  // Appends already formed JSON as one value.
  void raw(std::string_view json);
  // Makes room for `bytes` characters of output in all.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  // `key(k)` then `string(text)`, with one size check when neither needs an escape.
  void member(std::string_view k, std::string_view text);
  void end_object();

  const std::string& text() const noexcept { return out_; }
  std::string take() noexcept { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool need_comma_ = false;
};

std::string to_text(const Value& v);

// Appends `s` as a quoted, escaped JSON text.
void append_quoted(std::string& out, std::string_view s);

// Shortest round-trip form used in JSON output: "2.0", "0.25", "100.0", "1e16", "1e-6", "1.5e-7",
// "-0.0"; plain notation with at least one fraction digit for magnitudes in [1e-5, 1e16), exponent
// notation otherwise. Non-finite values give "NaN", "inf" or "-inf" (the writer writes null).
std::string format_double(double d);

// Shortest round-trip digits in plain notation, without a fraction part when integral: 2.0 gives
// "2", 0.5 gives "0.5", 1e20 gives "100000000000000000000", 1e-7 gives "0.0000001".
std::string format_double_plain(double d);

}  // namespace engine::util::json
