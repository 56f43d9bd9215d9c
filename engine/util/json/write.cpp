#include "engine/util/json/write.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace engine::util::json {

namespace {
bool append_plain_quoted(std::string& out, char lead, std::string_view s, char trail);
std::size_t plain_prefix(std::string_view s) noexcept;

// True when `s` views bytes of `out`, which making room in `out` may move.
bool views_into(const std::string& out, std::string_view s) noexcept {
  return s.data() >= out.data() && s.data() < out.data() + out.capacity();
}
}  // namespace

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::number(std::uint64_t u) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::number(std::int64_t i) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::number(double d) {
  if (!std::isfinite(d)) return null();
  separate();
  out_ += format_double(d);
}

void Writer::string(std::string_view s) {
  if (views_into(out_, s)) return string(std::string(s));
  if (append_plain_quoted(out_, need_comma_ ? ',' : '\0', s, '\0')) {
    need_comma_ = true;
    return;
  }
  separate();
  append_quoted(out_, s);
}

void Writer::raw(std::string_view json) {
  separate();
  out_ += json;
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return null();
    case Kind::boolean: return boolean(v.as_bool());
    case Kind::unsigned_integer: return number(v.as_u64());
    case Kind::signed_integer: return number(v.as_i64());
    case Kind::floating: return number(v.as_double());
    case Kind::string: return string(v.as_string());
    case Kind::array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      return end_array();
    case Kind::object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      return end_object();
  }
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::key(std::string_view k) {
  if (views_into(out_, k)) return key(std::string(k));
  if (!append_plain_quoted(out_, need_comma_ ? ',' : '\0', k, ':')) {
    separate();
    append_quoted(out_, k);
    out_.push_back(':');
  }
  need_comma_ = false;
}

void Writer::member(std::string_view k, std::string_view text) {
  if (views_into(out_, k) || views_into(out_, text) || plain_prefix(k) != k.size() || plain_prefix(text) != text.size()) {
    key(k);
    string(text);
    return;
  }
  const std::size_t at = out_.size();
  const bool comma = need_comma_;
  const std::size_t size = at + comma + k.size() + text.size() + 5;
  out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* o = p + at;
    if (comma) *o++ = ',';
    *o++ = '"';
    if (!k.empty()) std::memcpy(o, k.data(), k.size());
    o += k.size();
    std::memcpy(o, "\":\"", 3);
    o += 3;
    if (!text.empty()) std::memcpy(o, text.data(), text.size());
    o[text.size()] = '"';
    return size;  // not the second argument: see `append_plain_quoted`
  });
  need_comma_ = true;
}

void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

std::string to_text(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

namespace {

// True when one of the 8 bytes of `word` needs an escape: a control character, '"' or '\\'. Exact
// as a whole (the usual zero-byte test: a borrow only runs on past a byte that matched).
bool any_escape(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  return (below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0;
}

constexpr auto kEscaped = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

// The length of the leading run of `s` that needs no escape.
std::size_t plain_prefix(std::string_view s) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (any_escape(word)) break;
  }
  // The last bytes (and the word that had an escape) one at a time: copying a short tail into a
  // word costs a library call, more than looking its few bytes up.
  while (i < s.size() && !kEscaped[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Most texts need no escape: `lead` (a separator, or '\0' for none), the quoted text and `trail`
// (likewise) go in with one size check and one copy. False, with nothing written, when `s` needs
// an escape or is a view of `out` itself (which making room may move).
bool append_plain_quoted(std::string& out, char lead, std::string_view s, char trail) {
  if (views_into(out, s) || plain_prefix(s) != s.size()) return false;
  const std::size_t at = out.size();
  const std::size_t size = at + (lead != '\0') + s.size() + 2 + (trail != '\0');
  // Grows geometrically, like appending. The length is `size`, not the callback's second argument:
  // g++ 12's library passes the grown capacity there when it had to make room.
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    char* o = p + at;
    if (lead != '\0') *o++ = lead;
    *o++ = '"';
    if (!s.empty()) std::memcpy(o, s.data(), s.size());
    o += s.size();
    *o++ = '"';
    if (trail != '\0') *o = trail;
    return size;
  });
  return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  if (append_plain_quoted(out, '\0', s, '\0')) return;
  if (views_into(out, s)) return append_quoted(out, std::string(s));
  const std::size_t plain = plain_prefix(s);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = plain; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

// Shortest round-trip digits of a finite, non-zero |d| and the decimal exponent of the first digit:
// d = 0.DIGITS × 10^(exp+1), i.e. digits[0] sits at 10^exp.
struct Shortest {
  char digits[24];
  int count = 0;
  int exp = 0;
};

Shortest shortest(double d) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Shortest s;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') s.digits[s.count++] = *p;
  // Trailing zeros of the significand carry no information.
  while (s.count > 1 && s.digits[s.count - 1] == '0') --s.count;
  // The buffer holds no terminator: read the exponent within what to_chars wrote.
  const char* e = p + 1;
  if (e < r.ptr && *e == '+') ++e;
  std::from_chars(e, r.ptr, s.exp);
  return s;
}

std::string non_finite(double d) {
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-inf" : "inf";
}

// Plain notation of digits × 10^exp, with `min_fraction` fraction digits at least (0 or 1).
void append_plain(std::string& out, const Shortest& s, int min_fraction) {
  if (s.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.exp - 1), '0');
    out.append(s.digits, s.count);
    return;
  }
  int int_digits = s.exp + 1;
  if (s.count <= int_digits) {
    out.append(s.digits, s.count);
    out.append(static_cast<std::size_t>(int_digits - s.count), '0');
    if (min_fraction > 0) out += ".0";
    return;
  }
  out.append(s.digits, int_digits);
  out.push_back('.');
  out.append(s.digits + int_digits, s.count - int_digits);
}

}  // namespace

std::string format_double(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  std::string out;
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) return out + "0.0";
  Shortest s = shortest(d);
  if (s.exp >= -5 && s.exp < 16) {
    append_plain(out, s, 1);
    return out;
  }
  out.push_back(s.digits[0]);
  if (s.count > 1) {
    out.push_back('.');
    out.append(s.digits + 1, s.count - 1);
  }
  out.push_back('e');
  out += std::to_string(s.exp);
  return out;
}

std::string format_double_plain(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  std::string out;
  if (std::signbit(d)) out.push_back('-');
  if (d == 0) return out + "0";
  append_plain(out, shortest(d), 0);
  return out;
}

}  // namespace engine::util::json
