// Appends an integer's decimal digits to a text being written (records and JSON texts made by
// hand, where a formatter or a temporary string per number costs more than the rest).
#pragma once

#include <charconv>
#include <concepts>
#include <string>

namespace engine::util::text {

template <std::integral T>
void append_decimal(std::string& out, T n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace engine::util::text
