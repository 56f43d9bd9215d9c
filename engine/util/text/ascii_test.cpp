#include "engine/util/text/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace engine::util::text {
namespace {

// Texts of every length across two words, with one byte of 0x80 or more at each place: the word
// loop and the tail each see it; ASCII up to 0x7F passes at any length.
TEST(AllAscii, FindsAHighByteAtEveryPlaceOfEveryLength) {
  EXPECT_TRUE(all_ascii(""));
  for (std::size_t size = 1; size <= 19; ++size) {
    SCOPED_TRACE(size);
    const std::string plain(size, '\x7f');
    EXPECT_TRUE(all_ascii(plain));
    for (std::size_t at = 0; at < size; ++at) {
      for (char high : {'\x80', '\xc3', '\xff'}) {
        std::string text = plain;
        text[at] = high;
        EXPECT_FALSE(all_ascii(text)) << "at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace engine::util::text
