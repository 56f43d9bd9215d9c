/*
 * Runs the strict, lenient and URL-safe Base64 codecs and the hex codec against fixed tables,
 * round trips and a slow reference encoder. Most cases go through `outcome`, which folds a decode
 * result into one string, so a table row can name either the decoded bytes or the exact error
 * text. The tables therefore pin the wording of errors and also which check wins when an input
 * breaks several rules. The tests share no state and can run in any order.
 */
#include "engine/util/base64.h"

#include <optional>

#include <gtest/gtest.h>

#include "engine/util/hex.h"

namespace engine::util {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The "ok:" prefix keeps decoded bytes apart from error text: "Zg==" gives "ok:f", while "Z" gives
// "Invalid input length: 1".
std::string outcome(const std::expected<std::vector<std::uint8_t>, std::string>& r) {
  return r ? "ok:" + text_of(*r) : r.error();
}

TEST(Base64, EncodesTheStandardVectorsAndReadsThemBack) {
  // The last pair reaches both symbols that differ between the alphabets: fb ff splits into 62, 63
  // and 60 (four bits plus two zero bits), hence "+/8=".
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(outcome(base64_decode(encoded)), "ok:" + std::string(plain));
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // Steps of 17 run from 0 to 255 and leave remainders 0, 2, 1 in turn when divided by 3, so every
  // padding case meets bytes from the whole range.
  for (std::size_t n = 0; n <= all.size(); n += 17) {
    const std::vector<std::uint8_t> part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
    EXPECT_EQ(base64url_decode(base64url_encode(part)).value(), part);
  }
  EXPECT_EQ(base64_encode(std::string(16, 'x')).size(), 24u);
  EXPECT_EQ(base64_encode(std::string(32, 'x')).size(), 44u);
}

// The encoder takes two groups per load where it can: every length around those steps, against
// a bit-by-bit encoding, and into a caller's buffer without writing past what it reports.
TEST(Base64, EveryLengthMatchesABitByBitEncoding) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // `bits` may overflow harmlessly, because only its low `count` bits are still to be written; at
  // most 4 are left over before the next 8 arrive.
  auto reference = [&](std::string_view bytes) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char ch : bytes) {
      bits = (bits << 8) | static_cast<unsigned char>(ch);
      count += 8;
      while (count >= 6) out += alphabet[(bits >> (count -= 6)) & 63];
    }
    // The 2 or 4 leftover bits move to the top of a last symbol filled with zeros. For "f"
    // (01100110), 011001 gives "Z" and the remaining 10 becomes 100000, "g".
    if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
  };
  std::string bytes;
  for (std::size_t n = 0; n < 70; ++n) {
    const std::string expected = reference(bytes);
    EXPECT_EQ(base64_encode(bytes), expected) << n;
    // The four extra "#" are a guard: a write past the reported size changes them and fails the
    // comparison below.
    std::string buffer(base64_size(n) + 4, '#');
    ASSERT_EQ(base64_encode_to(bytes, buffer.data()), expected.size()) << n;
    EXPECT_EQ(buffer, expected + "####") << n;
    // Appending at the end of the pass keeps `bytes` exactly `n` long at its start. The values
    // begin 11, 48, 85 and do not repeat within 70 steps.
    bytes += static_cast<char>((n * 37 + 11) & 0xff);
  }
}

TEST(Base64, RejectsAnythingButTheCanonicalForm) {
  // Symbols are judged before length: "Zm9v\n" has five bytes, yet the newline is what gets
  // reported. Length errors quote the whole text, padding included, so "Z===" reports 4. In "Zh=="
  // the "h" is 33 (100001), whose low four bits should be zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "Invalid padding"},                       // padding left out
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Z===", "Invalid input length: 4"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Zh==", "Invalid last symbol 104, offset 1."},  // "h" carries bits past the byte
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},    // padding in the middle
      {"Zm-v", "Invalid symbol 45, offset 2."},        // URL-safe symbol in the standard form
      {"\xff", "Invalid symbol 255, offset 0."},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(outcome(base64_decode(text)), error) << '"' << text << '"';
}

// "=" is just a foreign symbol here, so "Zm8=" fails at offset 3 and not with a padding error.
TEST(Base64, UrlSafeFormHasNoPadding) {
  EXPECT_EQ(base64url_encode(std::string_view("fo")), "Zm8");
  EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff")), "-_8");
  EXPECT_EQ(outcome(base64url_decode("Zm8")), "ok:fo");
  EXPECT_EQ(outcome(base64url_decode("Zm8=")), "Invalid symbol 61, offset 3.");
  EXPECT_EQ(outcome(base64url_decode("+_8")), "Invalid symbol 43, offset 0.");
  EXPECT_EQ(outcome(base64url_decode("Zm9vY")), "Invalid input length: 5");
  EXPECT_EQ(outcome(base64url_decode("Zh")), "Invalid last symbol 104, offset 1.");
}

TEST(Base64, LenientFormSkipsForeignBytesButKeepsWholeGroups) {
  // `bytes` is optional so that a refusal is not mistaken for an empty result.
  const struct {
    std::string_view text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},   // wrapped lines
      {" Zm 9v Yg== ", "foob"},        // blanks anywhere
      {"Zm9v*Yg=\n=", "foob"},         // padding split by a skipped byte
      {"Zh==", "f"},                   // unused low bits are ignored
      {"Zm-v_", std::nullopt},         // URL-safe symbols are skipped, leaving three symbols
      {"Zg", std::nullopt},            // padding left out
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zm9vY===", std::nullopt},      // one symbol cannot make a byte
      {"Zg==Zg==", std::nullopt},      // data after the padding
      {"====", std::nullopt},
      {"", std::nullopt},
      {"\n\t ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto got = base64_decode_lenient(c.text);
    // Must be an ASSERT: it leaves the test before `*c.bytes` could be read from an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.bytes.has_value());
    if (got) {
      EXPECT_EQ(text_of(*got), *c.bytes);
    }
  }
}

TEST(Hex, LowerCaseOutAnyCaseIn) {
  const std::vector<std::uint8_t> bytes{0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00ab7fff");
  EXPECT_EQ(hex_decode("00AB7fFF").value(), bytes);
  EXPECT_EQ(hex_decode("").value(), std::vector<std::uint8_t>{});
  // Errors quote the first bad character and its position from 0; a control byte appears as an
  // escape.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"abc", "Odd number of digits"},
      {"zz1", "Odd number of digits"},  // the length is checked first
      {"0g", "Invalid character 'g' at position 1"},
      {"ab 1", "Invalid character ' ' at position 2"},
      {std::string_view("\x01\x02", 2), "Invalid character '\\x01' at position 0"},
  };
  for (const auto& [text, error] : errors) EXPECT_EQ(hex_decode(text).error(), error);
}

}  // namespace
}  // namespace engine::util
