/*
 * Checks the heartbeat payload functions with fixed values and tables of payloads, where an empty
 * optional means that the payload must be refused. The tables hold both accepted and refused
 * forms, so a parser that becomes laxer or stricter fails a row.
 */
#include "engine/ws/transport/heartbeat.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::ws::transport {
namespace {

using namespace std::string_literals;

TEST(HeartbeatPayloadTest, OurPingCarriesHexMilliseconds) {
  const runtime::WallTime at{std::chrono::milliseconds(1'700'000'000'000)};
  EXPECT_EQ(heartbeat_payload(at), "engine-18bcfe56800");
  EXPECT_EQ(heartbeat_payload(runtime::WallTime{}), "engine-0");
  // Five seconds before the epoch must clamp to 0 rather than wrap to a huge number.
  EXPECT_EQ(heartbeat_payload(runtime::WallTime{} - std::chrono::seconds(5)), "engine-0");
  EXPECT_EQ(decode_pong_payload(heartbeat_payload(at)), 1'700'000'000'000u);
}

TEST(HeartbeatPayloadTest, PongPayloads) {
  struct Case {
    std::string payload;
    std::optional<std::uint64_t> want;
  };
  // The refused rows cover a sign without digits, a second sign, a trailing space and a prefix in
  // the wrong case.
  const std::vector<Case> cases = {
      {"engine-18bcfe56800", 1'700'000'000'000u},
      {"engine-18BCFE56800", 1'700'000'000'000u},
      {"engine-+ff", 255u},
      {"engine-ffffffffffffffff", 0xFFFFFFFFFFFFFFFFu},
      {"engine-00000000000000000001", 1u},         // leading zeros do not overflow
      {"engine-10000000000000000", std::nullopt},  // 65 bits
      {"engine-", std::nullopt},
      {"engine-+", std::nullopt},
      {"engine--1", std::nullopt},
      {"engine-fg", std::nullopt},
      {"engine-1 ", std::nullopt},
      {"Engine-1", std::nullopt},
      {"1700000000000", std::nullopt},
      {"engine-\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_pong_payload(c.payload), c.want) << c.payload;
}

TEST(HeartbeatPayloadTest, ServerPingPayloads) {
  struct Case {
    std::string payload;
    std::optional<std::uint64_t> want;
  };
  // The s suffix keeps the zero byte in "\x00\x01", which a plain literal would end at. In the
  // timestamp row, 0x08 is field 1 as a varint, and the groups 0x00, 0x50, 0x15, 0x7f, 0x3c, 0x31,
  // lowest first, add up to 1'700'000'000'000. The overflowing decimal fails as a message too: '1'
  // skips eight bytes, then '7' has the invalid wire type 7.
  const std::vector<Case> cases = {
      {"1700000000000", 1'700'000'000'000u},
      {"+42", 42u},
      {"", 0u},                                             // an empty Heartbeat
      {"\x08\x80\xd0\x95\xff\xbc\x31"s, 1'700'000'000'000u},  // Heartbeat{timestamp}
      {"\x08\x01\x08\x02"s, 2u},                            // the last value wins
      {"\x10\x05\x08\x07"s, 7u},                            // unknown varint field skipped
      {"\x1a\x02xy\x08\x03"s, 3u},                          // unknown bytes field skipped
      {"\x0d\x01\x02\x03\x04"s, std::nullopt},              // field 1 with a fixed32 wire type
      {"\x08"s, std::nullopt},                              // truncated value
      {"\x1a\x05xy"s, std::nullopt},                        // length beyond the data
      {"\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s, std::nullopt},  // 11-byte varint
      {"\x00\x01"s, std::nullopt},                          // field number 0
      {"18446744073709551616", std::nullopt},               // decimal overflow, not a Heartbeat either
      {"-1", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_ping_payload(c.payload), c.want) << testing::PrintToString(c.payload);
}

TEST(HeartbeatPayloadTest, LocalTimeText) {
  // Only seconds and milliseconds are compared, because the date, hour and minute depend on the
  // time zone of the machine.
  EXPECT_NE(local_time_text(1'700'000'000'000u).find(":20.000 "), std::string::npos);
  EXPECT_EQ(local_time_text(0xFFFFFFFFFFFFFFFFu), "18446744073709551615 ms since the epoch");
}

}  // namespace
}  // namespace engine::ws::transport
