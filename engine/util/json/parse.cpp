#include "engine/util/json/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "engine/util/json/syntax_check.h"

namespace engine::util::json {
namespace {

// The correctly rounded double of a number's digits: the parser's own double may round
// differently near the largest one, and a text is refused when this one is not finite.
double correctly_rounded(std::string_view digits) {
  double d = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (r.ec == std::errc::result_out_of_range) d = std::strtod(std::string(digits).c_str(), nullptr);
  return d;
}

// Builds the tree from the parser's events. The text is handed over in one piece, so a number
// arrives whole; strings may arrive in parts when they hold escapes.
//
// Values and keys wait on two stacks until their container closes; the parser then says how many
// members it has, so every array and object is allocated once at its final size.
//
// The stacks are the thread's own and keep their room from one parse to the next (a parse runs
// whole, never inside another on the same thread): a small document then allocates only for its
// containers and its long texts. Room grown past `kept_room` by a large document is given back.
struct Stacks {
  static constexpr std::size_t kept_room = 256;
  std::vector<Value> values;
  std::vector<std::string> keys;
  std::string text;
  std::string number;

  void clear() noexcept {
    values.clear();
    keys.clear();
    text.clear();
    number.clear();
  }
  void trim() noexcept {
    clear();
    if (values.capacity() > kept_room) values = std::vector<Value>();
    if (keys.capacity() > kept_room) keys = std::vector<std::string>();
    if (text.capacity() > kept_room * 16) text = std::string();
  }
};

Stacks& thread_stacks() {
  thread_local Stacks stacks;
  return stacks;
}

class Builder {
 public:
  explicit Builder(Stacks& stacks) : values_(stacks.values), keys_(stacks.keys), text_(stacks.text), number_(stacks.number) {}

  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  Value take_root() { return std::move(values_.back()); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    Array a;
    a.reserve(n);
    auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    std::move(first, values_.end(), std::back_inserter(a));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(a));
    return true;
  }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    Object o;
    o.reserve(n);
    auto first_value = values_.end() - static_cast<std::ptrdiff_t>(n);
    auto first_key = keys_.end() - static_cast<std::ptrdiff_t>(n);
    for (std::size_t i = 0; i < n; ++i) o.push_back(Member{std::move(first_key[i]), std::move(first_value[i])});
    values_.erase(first_value, values_.end());
    keys_.erase(first_key, keys_.end());
    values_.emplace_back(std::move(o));
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (text_.empty()) {
      values_.emplace_back(std::string(s.data(), s.size()));
    } else {
      text_.append(s.data(), s.size());
      values_.emplace_back(std::move(text_));
      text_.clear();
    }
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (text_.empty()) {
      keys_.emplace_back(s.data(), s.size());
    } else {
      text_.append(s.data(), s.size());
      keys_.push_back(std::move(text_));
      text_.clear();
    }
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::json::error_code&) {
    number_.clear();
    // "-0" is negative zero, which only a double holds.
    if (i == 0 && !s.empty() && s[0] == '-')
      values_.emplace_back(-0.0);
    else if (i >= 0)
      values_.emplace_back(static_cast<std::uint64_t>(i));
    else
      values_.emplace_back(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    values_.emplace_back(u);
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
    number_.append(s.data(), s.size());
    const double d = correctly_rounded(number_);
    number_.clear();
    if (!std::isfinite(d)) {
      ec = boost::json::error::exception;
      return false;
    }
    values_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    values_.emplace_back();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  std::vector<Value>& values_;
  std::vector<std::string>& keys_;
  std::string& text_;
  std::string& number_;
};

// The parser's events with nothing kept: what `well_formed` reads with.
class SyntaxOnly {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    return true;
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
    std::string_view digits(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(s.data(), s.size());
      digits = number_;
    }
    const double d = correctly_rounded(digits);
    number_.clear();
    if (!std::isfinite(d)) {
      ec = boost::json::error::exception;
      return false;
    }
    return true;
  }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  std::string number_;  // a number handed over in parts (never, for a text given whole)
};

// Finds the byte offsets of the n-th value (pre-order) of a text already known to be valid.
class Locator {
 public:
  Locator(std::string_view s, std::size_t target) : s_(s), target_(target) {}

  void run() { value(std::string_view::npos); }

  std::size_t start = 0, end = 0, key_end = 0;
  bool found = false;

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skip_string() {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }
  void value(std::size_t key_end_of_member) {
    if (found) return;
    ws();
    bool target = count_++ == target_;
    if (target) {
      start = i_;
      key_end = key_end_of_member;
    }
    if (at('[')) {
      ++i_;
      ws();
      if (at(']')) {
        ++i_;
      } else {
        while (i_ < s_.size() && !found) {
          value(std::string_view::npos);
          ws();
          bool more = at(',');
          ++i_;
          if (!more) break;
        }
      }
    } else if (at('{')) {
      ++i_;
      ws();
      if (at('}')) {
        ++i_;
      } else {
        while (i_ < s_.size() && !found) {
          ws();
          skip_string();
          std::size_t ke = i_;
          ws();
          ++i_;  // ':'
          value(ke);
          ws();
          bool more = at(',');
          ++i_;
          if (!more) break;
        }
      }
    } else if (at('"')) {
      skip_string();
    } else {
      while (i_ < s_.size() && std::string_view(",]} \t\n\r").find(s_[i_]) == std::string_view::npos) ++i_;
    }
    if (target && !found) {
      end = std::min(i_, s_.size());
      found = true;
    }
  }

  std::string_view s_;
  std::size_t target_;
  std::size_t i_ = 0;
  std::size_t count_ = 0;
};

std::optional<std::size_t> preorder_index(const Value& root, const Value& node) {
  std::vector<const Value*> stack{&root};
  std::size_t index = 0;
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (v == &node) return index;
    ++index;
    if (v->is_array()) {
      const auto& a = v->as_array();
      for (auto it = a.rbegin(); it != a.rend(); ++it) stack.push_back(&*it);
    } else if (v->is_object()) {
      const auto& o = v->as_object();
      for (auto it = o.rbegin(); it != o.rend(); ++it) stack.push_back(&it->value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ParseError::text() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

Position position_at(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  p.column = offset - line_start;
  return p;
}

Position position_of(std::string_view text, const Value& root, const Value& node, Anchor anchor) {
  auto index = preorder_index(root, node);
  if (!index) return position_at(text, text.size());
  Locator loc(text, *index);
  loc.run();
  if (!loc.found) return position_at(text, text.size());
  switch (anchor) {
    case Anchor::end: return position_at(text, loc.end);
    case Anchor::first: return position_at(text, loc.start + 1);
    case Anchor::before: return position_at(text, loc.start);
    case Anchor::key_end:
      return position_at(text, loc.key_end == std::string_view::npos ? loc.start : loc.key_end);
  }
  return position_at(text, text.size());
}

std::expected<Value, ParseError> parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  Stacks& stacks = thread_stacks();
  stacks.clear();  // what a parse left behind when it threw
  struct Trim {
    Stacks& stacks;
    ~Trim() { stacks.trim(); }
  } trim{stacks};
  boost::json::basic_parser<Builder> parser(options, stacks);
  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after the document and the white space behind it.
  if (!ec && used == text.size()) return parser.handler().take_root();

  // The parser only says that the text is bad; the checker finds the first fault with the
  // reader's own wording and the place where reading stopped.
  if (auto fault = detail::check_syntax(text))
    return std::unexpected(ParseError{std::string(fault->message), position_at(text, fault->offset)});
  // The one fault the checker leaves to the parser: an exponent that, with the digits before it,
  // does not fit the parser's 32-bit exponent (1e2147483648, 1.55e-2147483647).
  std::string_view message = ec == boost::json::error::exponent_overflow ? "number out of range" : "invalid JSON";
  return std::unexpected(ParseError{std::string(message), position_at(text, std::min(used + 1, text.size()))});
}

bool well_formed(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<SyntaxOnly> parser(options);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size();
}

}  // namespace engine::util::json
