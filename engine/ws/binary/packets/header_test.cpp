/*
 * Checks the split of the header byte in two ways: a table of chosen bytes with their flags, and a
 * run over all 16 type values with the exact error texts.
 */
#include "engine/ws/binary/packets/header.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace engine::ws::binary::packets {
namespace {

TEST(PacketHeaderTest, FirstByteTable) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    // Empty where the read must fail.
    std::optional<PacketHeader> want;
  };
  // 0xF2 sets every upper bit and must still read as type 2 with both flags, while 0xC3 sets just
  // the unused ones and reads as a plain push.
  const std::vector<Case> cases = {
      {{0x01}, PacketHeader{PacketType::Request, false, false}},
      {{0x02, 0xFF}, PacketHeader{PacketType::Response, false, false}},
      {{0x23}, PacketHeader{PacketType::Push, true, false}},
      {{0x12}, PacketHeader{PacketType::Response, false, true}},
      {{0xC3}, PacketHeader{PacketType::Push, false, false}},  // bits 7 and 6 ignored
      {{0xC1}, PacketHeader{PacketType::Request, false, false}},
      {{0xF2}, PacketHeader{PacketType::Response, true, true}},
      {{0x00}, std::nullopt},
      {{0x04}, std::nullopt},
      {{0x2F}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_packet_header(c.bytes);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << int(c.bytes.at(0));
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(PacketHeaderTest, EveryTypeNibbleAndTheEmptyMessage) {
  for (unsigned nibble = 0; nibble < 16; ++nibble) {
    // 0x30 sets both flags in each byte, so the number in the error must come from the low four
    // bits alone: 0x34 is reported as 4.
    const std::uint8_t b = static_cast<std::uint8_t>(0x30 | nibble);
    auto got = read_packet_header(std::span(&b, 1));
    if (nibble >= 1 && nibble <= 3) {
      EXPECT_TRUE(got.has_value()) << nibble;
    } else {
      ASSERT_FALSE(got.has_value()) << nibble;
      EXPECT_EQ(got.error(), "Parse error: Could not match enum variant id = " + std::to_string(nibble) +
                                 " on enum `PacketType`");
    }
  }
  // A message without any byte fails like a one-byte read that found nothing.
  EXPECT_EQ(read_packet_header({}).error(), "Not enough data, need 8 bits (or 1 bytes)");
}

}  // namespace
}  // namespace engine::ws::binary::packets
