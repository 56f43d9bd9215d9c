// ASCII letter case, whatever the C locale says: for protocol texts (schemes, hosts, header names,
// methods), where only A-Z may change.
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

}  // namespace engine::util::text
