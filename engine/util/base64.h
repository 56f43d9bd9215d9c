// Strict Base64. Decoding accepts only the canonical encoding: the alphabet's symbols, exactly the
// "=" padding the length calls for (none in the URL-safe form), no blanks or line breaks, and
// unused bits of the last symbol set to zero. Every input is checked in full before anything is
// allocated, and the output size follows from the input's length.
//
// Decode errors (symbols are shown as their byte value in decimal, offsets count from 0):
//   "Invalid symbol {byte}, offset {offset}."       a byte outside the alphabet, or "=" before the end
//   "Invalid input length: {length}"                 a length no encoding can have (4n + 1 symbols)
//   "Invalid padding"                                missing, extra or (URL-safe) any padding
//   "Invalid last symbol {byte}, offset {offset}."   the last symbol carries bits that encode nothing
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::util {

// Standard alphabet (RFC 4648 "+" and "/"), "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
// The standard Base64 of `bytes` written to `out`, which has room for `base64_size(bytes.size())`
// characters; returns that count. For callers that encode into a buffer they reuse.
constexpr std::size_t base64_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }
std::size_t base64_encode_to(std::string_view bytes, char* out) noexcept;

// Lenient standard Base64, for text that may arrive wrapped or spaced: every byte outside the
// alphabet and "=" is skipped. What is left must still make whole groups of four symbols, with one
// or two "=" only at the very end; the bits below the last whole byte are ignored. Anything else,
// and the empty text, gives nullopt (there is no error text to report).
std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding, as in JSON Web Tokens (RFC 7515 base64url).
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace engine::util
