/*
 * Walks a JSON text once and reports the first syntax fault with its byte offset, without building
 * any value. check_syntax makes a Checker for the call, whose run reads one value and then
 * requires the end of the text. The methods share the cursor i_, the nesting depth and the stored
 * fault; each returns false once a fault is set, and callers must pass that on at once. Most of
 * them expect the caller to have consumed the opening byte.
 */
#include "engine/util/json/syntax_check.h"

#include "engine/util/text/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/util/json/parse.h"

namespace engine::util::json::detail {
namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hex_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  // Setting bit 0x20 turns upper case into lower case, so 'B' becomes 'b' and gives 11. The caller
  // must have checked is_hex first.
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// A recursive descent over the text that stops at the first fault. Offsets follow the reader's
// convention: a fault found by looking at a byte points just after it; a fault found after
// consuming bytes points after what was consumed; the end of the text points at the end.
class Checker {
 public:
  explicit Checker(std::string_view s) : s_(s) {}

  std::optional<SyntaxFault> run() {
    if (!value()) return fault_;
    ws();
    if (i_ < s_.size()) peek_error("trailing characters");
    return fault_;
  }

 private:
  // For a fault at a byte that was looked at but not consumed: the offset is one past it, limited
  // to the text length. It returns false so that callers can report and fail in one statement. The
  // message is kept as a view, so it must outlive the fault, as the literals used here do.
  bool peek_error(std::string_view m) {
    fault_ = SyntaxFault{m, std::min(s_.size(), i_ + 1)};
    return false;
  }
  // For a fault found after i_ has already moved past the offending byte.
  bool error(std::string_view m) {
    fault_ = SyntaxFault{m, std::min(s_.size(), i_)};
    return false;
  }
  bool eof() const { return i_ >= s_.size(); }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  bool value() {
    ws();
    if (eof()) return peek_error(eof_value);
    switch (s_[i_]) {
      case 'n': ++i_; return ident("ull");
      case 't': ++i_; return ident("rue");
      case 'f': ++i_; return ident("alse");
      case '-': ++i_; return number();
      case '"': ++i_; return string();
      case '[':
        // Tested before the bracket is consumed, so the offset lands just after the bracket that
        // goes too deep. The depth is lowered again only on success; after a failure the whole
        // check ends.
        if (++depth_ > max_depth) return peek_error("recursion limit exceeded");
        ++i_;
        if (!list()) return false;
        --depth_;
        return true;
      case '{':
        if (++depth_ > max_depth) return peek_error("recursion limit exceeded");
        ++i_;
        if (!object()) return false;
        --depth_;
        return true;
      default:
        if (is_digit(s_[i_])) return number();
        return peek_error("expected value");
    }
  }

  bool ident(std::string_view rest) {
    for (char c : rest) {
      if (eof()) return error(eof_value);
      if (s_[i_++] != c) return error("expected ident");
    }
    return true;
  }

  bool number() {
    // The caller has already consumed a minus sign, so the start steps back over it to give strtod
    // the whole number.
    std::size_t start = i_ > 0 && s_[i_ - 1] == '-' ? i_ - 1 : i_;
    if (eof()) return error(eof_value);
    char c = s_[i_++];
    bool simple = true;
    if (c == '0') {
      // A leading zero must stand alone: "01" is refused at the 1, while "0", "0.5" and "0e1" go
      // on.
      if (!eof() && is_digit(s_[i_])) return peek_error("invalid number");
    } else if (is_digit(c)) {
      while (!eof() && is_digit(s_[i_])) ++i_;
    } else {
      return error("invalid number");
    }
    if (!eof() && s_[i_] == '.') {
      simple = false;
      ++i_;
      if (eof()) return peek_error(eof_value);
      if (!is_digit(s_[i_])) return peek_error("invalid number");
      while (!eof() && is_digit(s_[i_])) ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      simple = false;
      ++i_;
      if (!eof() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (eof()) return error(eof_value);
      if (!is_digit(s_[i_++])) return error("invalid number");
      std::uint64_t exponent = static_cast<std::uint64_t>(s_[i_ - 1] - '0');
      while (!eof() && is_digit(s_[i_])) {
        // The cap keeps a long run of digits from overflowing 64 bits, and it still lies far above
        // the limit tested below.
        exponent = std::min<std::uint64_t>(exponent * 10 + static_cast<std::uint64_t>(s_[i_] - '0'), 1ull << 40);
        ++i_;
      }
      // The parser keeps exponents in 32 bits.
      if (exponent > 2147483647) return error("number out of range");
    }
    // Only a number too large for a double is refused; integers beyond 64 bits become doubles.
    if (!simple || i_ - start > 19) {
      std::string text(s_.substr(start, i_ - start));
      if (!std::isfinite(std::strtod(text.c_str(), nullptr))) return error("number out of range");
    }
    return true;
  }

  bool hex4(unsigned& out) {
    // With fewer than four bytes left the fault is the end of the text, even if one of those bytes
    // is not a hex digit.
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return error(eof_string);
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      if (!is_hex(c)) return error("invalid escape");
      out = out * 16 + hex_value(c);
    }
    return true;
  }

  // Starts just after the opening quote and serves both values and object keys.
  bool string() {
    std::size_t start = i_;
    for (;;) {
      if (eof()) return error(eof_string);
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        std::size_t end = i_++;
        // UTF-8 is checked over the raw bytes once the closing quote is consumed, so an escape
        // fault or a control character earlier in the string is reported first.
        if (!text::is_valid_utf8(s_.substr(start, end - start))) return error("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (eof()) return error(eof_string);
        char e = s_[i_++];
        if (e == 'u') {
          unsigned unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return error("invalid unicode code point");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i_ + 2 > s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              if (i_ + 2 > s_.size()) {
                i_ = s_.size();
                return error(eof_string);
              }
              return error("lone leading surrogate in hex escape");
            }
            i_ += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return error("invalid escape");
        }
        continue;
      }
      // The byte is consumed before the control character test, so that error() points just after
      // it.
      ++i_;
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  bool list() {
    ws();
    if (eof()) return peek_error(eof_list);
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      if (!value()) return false;
      ws();
      if (eof()) return peek_error(eof_list);
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return peek_error("expected `,` or `]`");
      ++i_;
      ws();
      if (eof()) return peek_error(eof_value);
      // Caught here because value() would call the bracket "expected value"; "[1,]" is thus
      // reported as a trailing comma.
      if (s_[i_] == ']') return peek_error("trailing comma");
    }
  }

  bool object() {
    ws();
    if (eof()) return peek_error(eof_object);
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      // Reading s_[i_] needs no end test: both the entry and the end of each round have already
      // ruled out the end of the text.
      if (s_[i_] != '"') return peek_error("key must be a string");
      ++i_;
      if (!string()) return false;
      ws();
      if (eof()) return peek_error(eof_object);
      if (s_[i_] != ':') return peek_error("expected `:`");
      ++i_;
      if (!value()) return false;
      ws();
      if (eof()) return peek_error(eof_object);
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return peek_error("expected `,` or `}`");
      ++i_;
      ws();
      if (eof()) return peek_error(eof_value);
      if (s_[i_] == '}') return peek_error("trailing comma");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  std::optional<SyntaxFault> fault_;
};

}  // namespace

std::optional<SyntaxFault> check_syntax(std::string_view text) { return Checker(text).run(); }


}  // namespace engine::util::json::detail
