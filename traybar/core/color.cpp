#include "traybar/core/color.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <vector>

namespace traybar::core {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the decimal number `number` (digits, an optional point, an optional exponent; not zero)
// is below 1 in magnitude: tells an underflow from an overflow.
bool belowOne(std::string_view number) {
  const auto e = number.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool minus = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (minus) exponent = -exponent;
    number = number.substr(0, e);
  }
  const auto point = std::min(number.find('.'), number.size());
  const auto firstDigit = number.find_first_not_of("0.");
  if (firstDigit == std::string_view::npos) return true;
  // The power of ten of the first significant digit.
  const long long lead = firstDigit < point ? static_cast<long long>(point - firstDigit) - 1
                                            : -static_cast<long long>(firstDigit - point);
  return lead + exponent < 0;
}

void eraseAll(std::string& s, std::string_view what) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
}

}  // namespace

float floatValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t start = i;
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  // An exponent counts only when it has digits: "1e" reads as 1.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  float value = 0;
  const auto ec = std::from_chars(text.data() + start, text.data() + i, value, std::chars_format::general).ec;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow alike.
    value = belowOne(text.substr(start, i - start)) ? 0.0f : std::numeric_limits<float>::infinity();
  }
  return negative ? -value : value;
}

Color colorFromRGBAString(std::string_view text) {
  std::string rest(text);
  eraseAll(rest, "rgba(");
  eraseAll(rest, ")");
  std::vector<std::string_view> pieces;
  std::string_view view(rest);
  for (std::size_t from = 0;;) {
    const auto comma = view.find(',', from);
    pieces.push_back(view.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  if (pieces.size() != 4) return Color{0, 0, 0, 1};
  // Each piece is read as a 32-bit float and divided as a double.
  return Color{static_cast<double>(floatValue(pieces[0])) / 255.0, static_cast<double>(floatValue(pieces[1])) / 255.0,
               static_cast<double>(floatValue(pieces[2])) / 255.0, static_cast<double>(floatValue(pieces[3]))};
}

}  // namespace traybar::core
