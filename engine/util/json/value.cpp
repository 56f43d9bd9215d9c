/*
 * Gives JSON values their numeric conversion, key lookup and equality, and words them for error
 * messages. describe starts from the kind name of describe_kind and adds the value for scalars,
 * which is how texts such as "integer `1`" arise.
 */
#include "engine/util/json/value.h"

#include <fmt/format.h>

#include "engine/util/json/write.h"

namespace engine::util::json {

// Integers beyond 2^53 may be rounded to the nearest double. A value that is not a number throws
// std::bad_variant_access.
double Value::to_double() const {
  switch (kind()) {
    case Kind::unsigned_integer: return static_cast<double>(as_u64());
    case Kind::signed_integer: return static_cast<double>(as_i64());
    case Kind::floating: return as_double();
    default: throw std::bad_variant_access();
  }
}

const Value* Value::find(std::string_view key) const noexcept {
  const auto* object = std::get_if<Object>(&v_);
  if (!object) return nullptr;
  // Searching from the back makes the last of several equal keys win: in {"a":1,"a":2} the key "a"
  // finds 2. The returned pointer refers into this value, so it must not outlive it.
  for (auto it = object->rbegin(); it != object->rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

namespace {

// Texts inside error descriptions are quoted and escaped the way a debug print shows them.
void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::string describe(const Value& value) {
  // The kind, then the value itself for the scalars that have one.
  std::string out(describe_kind(value));
  switch (value.kind()) {
    case Kind::boolean: out += value.as_bool() ? " `true`" : " `false`"; break;
    case Kind::unsigned_integer: out += fmt::format(" `{}`", value.as_u64()); break;
    case Kind::signed_integer: out += fmt::format(" `{}`", value.as_i64()); break;
    case Kind::floating: out += fmt::format(" `{}`", format_double(value.as_double())); break;
    case Kind::string:
      out.push_back(' ');
      append_debug_quoted(out, value.as_string());
      break;
    case Kind::null:
    case Kind::array:
    case Kind::object: break;
  }
  return out;
}

// Both integer kinds share one word, so a message does not reveal which of them is stored.
std::string_view describe_kind(const Value& value) noexcept {
  switch (value.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return "boolean";
    case Kind::unsigned_integer:
    case Kind::signed_integer: return "integer";
    case Kind::floating: return "floating point";
    case Kind::string: return "string";
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

}  // namespace engine::util::json
