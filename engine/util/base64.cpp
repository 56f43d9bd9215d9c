/*
 * Converts between bytes and base64 text in the standard alphabet with padding and the URL-safe
 * one without. The tables both directions use are built at compile time, so calls share only
 * constant data. Encoders size the output exactly, then fill it through `encode_into`, three bytes
 * to four symbols, with a separate tail for one or two bytes left over. `decode` checks the whole
 * text before it produces a byte and returns an error message when a check fails.
 * `base64_decode_lenient` works in a single pass instead, skips foreign characters and reports
 * failure as an empty optional.
 */
#include "engine/util/base64.h"

#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace engine::util {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Symbol values end at 63, so this mark cannot collide with one.
constexpr std::uint8_t kInvalid = 0xFF;

// Has an entry for each of the 256 byte values, so a look-up needs no range check. The index goes
// through `unsigned char` because a plain `char` may be negative.
constexpr std::array<std::uint8_t, 256> reverse_of(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto kStandardReverse = reverse_of(kStandard);
constexpr auto kUrlSafeReverse = reverse_of(kUrlSafe);

// The two symbols of every 12-bit value, side by side: a group of three bytes takes two look-ups.
using SymbolPairs = std::array<char, 2 * 4096>;
// Entry `v` holds the symbol of its high six bits, then that of its low six. For "Man" (4D 61 6E)
// the first 12 bits are 0x4D6, or 19 and 22, giving "TW"; the other 12 are 0x16E, or 5 and 46,
// giving "Fu".
constexpr SymbolPairs pairs_of(std::string_view alphabet) {
  SymbolPairs table{};
  for (std::size_t v = 0; v < 4096; ++v) {
    table[2 * v] = alphabet[v >> 6];
    table[2 * v + 1] = alphabet[v & 63];
  }
  return table;
}

constexpr SymbolPairs kStandardPairs = pairs_of(kStandard);
constexpr SymbolPairs kUrlSafePairs = pairs_of(kUrlSafe);

// Four bytes are one whole group and one byte over: 4 + 4 = 8 characters with padding, 4 + 2 = 6
// without.
std::size_t encoded_size(std::size_t bytes, bool pad) noexcept {
  const std::size_t rest = bytes % 3;
  return bytes / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// Writes the encoding to `o`, which has room for `encoded_size(bytes.size(), pad)` characters.
void encode_into(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad, char* o) noexcept {
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  const char* a = alphabet.data();
  // Anything but the standard alphabet gets the URL-safe pairs, so a third alphabet would need its
  // own table and a case here.
  const char* p = (alphabet == kStandard ? kStandardPairs : kUrlSafePairs).data();
  const std::uint8_t* b = bytes.data();
  std::size_t n = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Two groups from one 8-byte load (its last two bytes unused, so it stops 8 bytes short of the
    // end), eight symbols stored at once.
    for (; n + 2 < whole; n += 2, b += 6, o += 8) {
      std::uint64_t word;
      std::memcpy(&word, b, 8);
      // The load puts the first byte lowest on a little-endian machine. After the swap it is
      // highest, so the 12-bit values read in text order from bit 52 down, and the low 16 bits are
      // the two unused bytes.
      word = std::byteswap(word);
      char symbols[8];
      std::memcpy(symbols, p + 2 * ((word >> 52) & 4095), 2);
      std::memcpy(symbols + 2, p + 2 * ((word >> 40) & 4095), 2);
      std::memcpy(symbols + 4, p + 2 * ((word >> 28) & 4095), 2);
      std::memcpy(symbols + 6, p + 2 * ((word >> 16) & 4095), 2);
      std::memcpy(o, symbols, 8);
    }
  }
  // Takes the one or two groups the wide loop leaves, or all of them on a machine that is not
  // little-endian.
  for (; n < whole; ++n, b += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
    std::memcpy(o, p + 2 * (v >> 12), 2);
    std::memcpy(o + 2, p + 2 * (v & 4095), 2);
  }
  if (rest == 1) {
    // The missing bytes count as zero, so the last symbol's spare bits are zero, as `decode`
    // demands. The single byte 4D gives 19 and 16, "TQ", then "==" if padded.
    const std::uint32_t v = std::uint32_t{b[0]} << 16;
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    if (pad) o[2] = o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8);
    o[0] = a[v >> 18];
    o[1] = a[(v >> 12) & 63];
    o[2] = a[(v >> 6) & 63];
    if (pad) o[3] = '=';
  }
}

std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out(encoded_size(bytes.size(), pad), '\0');
  encode_into(bytes, alphabet, pad, out.data());
  return out;
}

// Strict form: white space is an error like any other foreign character, and empty text gives an
// empty vector. Offsets in the messages count from zero.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text,
                                                              const std::array<std::uint8_t, 256>& reverse,
                                                              bool padded) {
  // 1. Symbols: the data runs up to the first "=" (standard form only); after it only "=" may follow.
  std::size_t data_len = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (reverse[c] != kInvalid) {
      // `data_len` differs from the text's size only once a "=" was seen, so the message names
      // that first "=", not the symbol after it.
      if (data_len != text.size()) return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int{'='}, data_len));
      continue;
    }
    if (c == '=' && padded) {
      if (data_len == text.size()) data_len = i;
      continue;
    }
    return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int{c}, i));
  }
  // 2. Length: 4n + 1 symbols encode no whole byte.
  const std::size_t rest = data_len % 4;
  if (rest == 1) return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  // 3. Padding: exactly what completes the last group in the standard form, none otherwise.
  const std::size_t padding = text.size() - data_len;
  if (padded ? padding != (4 - rest) % 4 : padding != 0) return std::unexpected(std::string("Invalid padding"));
  // 4. Canonical last symbol: the bits below the last whole byte must be zero.
  if (rest != 0) {
    const auto last = static_cast<unsigned char>(text[data_len - 1]);
    // Two symbols carry 12 bits for one byte, leaving four over; three carry 18 for two bytes,
    // leaving two. "TQ==" passes (Q is 16), "TR==" fails (R is 17).
    const std::uint8_t unused_mask = rest == 2 ? 0x0F : 0x03;
    if ((reverse[last] & unused_mask) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", int{last}, data_len - 1));
    }
  }

  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  // Relies on the checks above: an invalid mark here would spill into neighbouring symbols' bits.
  auto sym = [&](std::size_t i) { return std::uint32_t{reverse[static_cast<unsigned char>(text[i])]}; };
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12) | (sym(i + 2) << 6) | sym(i + 3);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (rest >= 2) {
    std::uint32_t v = (sym(i) << 18) | (sym(i + 1) << 12);
    if (rest == 3) v |= sym(i + 2) << 6;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (rest == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }
std::string base64_encode(std::string_view bytes) { return encode(as_bytes(bytes), kStandard, true); }

// Writes no terminating zero; `out` needs room for four characters per started group of three
// bytes.
std::size_t base64_encode_to(std::string_view bytes, char* out) noexcept {
  encode_into(as_bytes(bytes), kStandard, true, out);
  return base64_size(bytes.size());
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  return decode(text, kStandardReverse, true);
}

// Text without a single whole byte of data, empty text included, gives an empty optional, not an
// empty vector.
std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text) {
  std::vector<std::uint8_t> out;
  // At most three bytes per four kept symbols; skipped bytes only make this generous.
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  std::size_t symbols = 0;  // data symbols in the current group
  std::size_t padding = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      ++padding;
      continue;
    }
    const std::uint8_t v = kStandardReverse[c];
    // "-" and "_" are outside the standard alphabet, so they are skipped too.
    if (v == kInvalid) continue;
    if (padding != 0) return std::nullopt;  // data after the padding
    group = (group << 6) | v;
    if (++symbols == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      symbols = 0;
    }
  }
  if (symbols == 0) {
    // Padding after complete groups is refused, as in "TWFu=".
    if (padding != 0 || out.empty()) return std::nullopt;
    return out;
  }
  // A last group of two or three symbols, completed by exactly the padding it needs.
  if (symbols == 1 || symbols + padding != 4) return std::nullopt;
  // Moves the symbols to where a full group has them: two shift by 12, three by 6. Spare bits are
  // not checked, so "TR==" gives the same byte as "TQ==".
  group <<= 6 * padding;
  out.push_back(static_cast<std::uint8_t>(group >> 16));
  if (symbols == 3) out.push_back(static_cast<std::uint8_t>(group >> 8));
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlSafe, false); }
std::string base64url_encode(std::string_view bytes) { return encode(as_bytes(bytes), kUrlSafe, false); }

// A "=" is reported as an invalid symbol here, since this form takes no padding.
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeReverse, false);
}

}  // namespace engine::util
