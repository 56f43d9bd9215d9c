// Test helper: bytes written as spaced hex ("0a 03 61 62 63").
#pragma once

#include <string>
#include <string_view>

namespace engine::proto::testing {

// Digits of either letter case work because `| 0x20` lowers them: "0A" gives 0 << 4 | 10, one byte
// of value 10. Spaces may separate bytes, but a byte's two digits must be adjacent.
inline std::string hex_bytes(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == ' ') continue;
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    ++i;
  }
  return out;
}

inline std::string repeat(std::string_view hex, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += hex_bytes(hex);
  return out;
}

}  // namespace engine::proto::testing
