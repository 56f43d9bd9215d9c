/*
 * Writes bytes as lower-case hex text and reads such text back. Decoding takes two passes: the
 * first refuses bad text with a message, the second converts pairs of digits and relies on that
 * check.
 */
#include "engine/util/hex.h"

#include <fmt/format.h>

namespace engine::util {

namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string quoted(char c) {
  // Where char is signed, a byte such as 0xFF is negative; the cast makes it 255, so it prints as
  // '\xff'.
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", u);
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
  // The length is checked first, so "abz" reports the odd count and not the z.
  if (text.size() % 2 != 0) return std::unexpected(std::string("Odd number of digits"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) return std::unexpected(fmt::format("Invalid character {} at position {}", quoted(text[i]), i));
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // "4f" gives 4 << 4 | 15, which is 79.
    out[i] = static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
  }
  return out;
}

}  // namespace engine::util
