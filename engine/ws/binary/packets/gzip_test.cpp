/*
 * Builds gzip bodies, damages some of them, and checks the inflated text or the exact error text
 * for each. The cap is tested at the text's size, one byte below it and with highly compressible
 * data.
 */
#include "engine/ws/binary/packets/gzip.h"

#include <gtest/gtest.h>

#include "testing/encoding.h"

namespace engine::ws::binary::packets {
namespace {

using mc::testing::Encoding;
using mc::testing::encode_body;

TEST(InflateGzipTest, Table) {
  const std::string text = "quote body \x01\x02 repeated repeated repeated";
  const std::string good = encode_body(Encoding::gzip, text);
  std::string bad_crc = good;
  // The gzip trailer is 8 bytes: the checksum, then the length, 4 bytes each.
  bad_crc[bad_crc.size() - 8] ^= 0x01;  // first byte of the CRC-32 in the trailer
  std::string bad_length = good;
  // Changes the stored length and leaves the checksum intact.
  bad_length[bad_length.size() - 1] ^= 0x01;
  const std::string zlib_format = encode_body(Encoding::deflate, text);
  // 1 MiB of zeros, 16 times the 65536 cap its row uses, from a far smaller input.
  const std::string bomb = encode_body(Encoding::gzip, std::string(1 << 20, '\0'));

  struct Case {
    std::string name;
    std::string input;
    std::size_t limit;
    std::string want;  // inflated text, or the error
    bool ok;
  };
  // The "truncated" row loses 4 bytes, so the checksum is still there but the length is missing.
  const std::vector<Case> cases = {
      {"good", good, 1 << 20, text, true},
      {"exactly the cap", good, text.size(), text, true},
      {"empty body", encode_body(Encoding::gzip, ""), 16, "", true},
      {"trailing bytes ignored", good + "xyz", 1 << 20, text, true},
      {"not gzip", "plain bytes", 1 << 20, "invalid gzip header", false},
      {"zlib, not gzip", zlib_format, 1 << 20, "invalid gzip header", false},
      {"empty input", "", 1 << 20, "gzip stream truncated", false},
      {"bad crc", bad_crc, 1 << 20, "gzip checksum mismatch", false},
      {"bad length", bad_length, 1 << 20, "gzip checksum mismatch", false},
      {"truncated", good.substr(0, good.size() - 4), 1 << 20, "gzip stream truncated", false},
      {"one over the cap", good, text.size() - 1, "inflated body exceeds " + std::to_string(text.size() - 1) + " bytes",
       false},
      {"bomb", bomb, 65536, "inflated body exceeds 65536 bytes", false},
  };
  for (const auto& c : cases) {
    auto got = inflate_gzip(c.input, c.limit);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *got : got.error(), c.want) << c.name;
  }
}

TEST(InflateGzipTest, LargeBodyUnderTheDefaultCap) {
  std::string text;
  // Gives more than 800 KB of digits, far below the 64 MiB cap.
  for (int i = 0; i < 100000; ++i) text += std::to_string(i * 7919);
  auto got = inflate_gzip(encode_body(Encoding::gzip, text), gzip_inflate_limit());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, text);
  // Holds while the build setting is absent or gives the same value.
  EXPECT_EQ(gzip_inflate_limit(), std::size_t{64} << 20);
}

}  // namespace
}  // namespace engine::ws::binary::packets
