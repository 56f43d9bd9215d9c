// ASCII letter case, whatever the C locale says: for protocol texts (schemes, hosts, header names,
// methods), where only A-Z may change. And the one test of a header value passed on as text.
#pragma once

#include <string>
#include <string_view>

namespace engine::util::text {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Visible ASCII (0x20-0x7E) or tab only: header values that may be handed on as text.
constexpr bool visible_ascii(std::string_view value) noexcept {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace engine::util::text
