// The engine's JSON document model.
//
// A `Value` keeps what record reading needs and a generic tree drops: object members stay in
// document order with repeated keys kept (records decide whether a repeat is an error or the last
// one wins), and numbers keep their kind: an unsigned 64-bit integer when written without sign,
// fraction or exponent and it fits, a signed 64-bit integer when negative and it fits, otherwise a
// double (`-0` is the double -0.0, an integer outside both ranges is a double).
//
// Values own their children; copying copies the whole tree.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace engine::util::json {

enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  // Exactly bool: a pointer must not turn into a boolean value.
  template <std::same_as<bool> B>
  Value(B b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(std::string_view s) : v_(std::string(s)) {}
  explicit Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Integer literals of other widths pick the matching kind: non-negative ones are unsigned.
  static Value integer(std::int64_t i) { return i >= 0 ? Value(static_cast<std::uint64_t>(i)) : Value(i); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::null; }
  bool is_bool() const noexcept { return kind() == Kind::boolean; }
  bool is_string() const noexcept { return kind() == Kind::string; }
  bool is_array() const noexcept { return kind() == Kind::array; }
  bool is_object() const noexcept { return kind() == Kind::object; }
  // Any of the three number kinds.
  bool is_number() const noexcept {
    auto k = kind();
    return k == Kind::unsigned_integer || k == Kind::signed_integer || k == Kind::floating;
  }
  bool is_integer() const noexcept { return kind() == Kind::unsigned_integer || kind() == Kind::signed_integer; }

  // Accessors; calling the wrong one throws std::bad_variant_access.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  // The number as a double whatever its kind.
  double to_double() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The value of the last member named `key` (the one a map keeps), or null when absent or when
  // this is not an object.
  const Value* find(std::string_view key) const noexcept;

  // Structural equality; numbers compare by kind and value.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Describes a value the way read errors name what they found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);
// The kind alone, never the value: "null", "boolean", "integer", "floating point", "string",
// "sequence", "map". For read errors about values that may be credentials.
std::string_view describe_kind(const Value& value) noexcept;

}  // namespace engine::util::json
