// Hexadecimal text of bytes: written with lower-case digits, read in either case.
//
// Decode errors, checked before anything is allocated:
//   "Odd number of digits"                      the text's length is odd
//   "Invalid character {c} at position {i}"     a non-digit; c quoted ('g'), or '\xNN' when not
//                                               printable; positions count from 0
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::util {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text);

}  // namespace engine::util
