/*
 * Pins the wire format of the packet writer, the readers and the metadata block with golden hex
 * strings and boundary values. Expected bytes are written as hex literals grouped by field, so a
 * change in field order or width shows up as a text difference. The faster variants (the traced
 * writer, the reader that takes over the message's buffer, the reader with kept storage) are
 * instead compared with the plain function they must agree with, on good input and on refusals
 * alike. Refusals share one error value, so the tests look at captured log lines to learn which
 * field was at fault.
 */
#include "engine/ws/binary/packets/packet.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/util/hex.h"

namespace engine::ws::binary::packets {
namespace {

using namespace std::chrono_literals;

std::string hex(std::string_view bytes) { return util::hex_encode(bytes); }
// `text` must be valid hex with an even number of digits: the decoded result is dereferenced
// without a check, so a typing slip in a literal is not reported as a test failure.
std::string unhex(std::string_view text) {
  auto b = util::hex_decode(text);
  return std::string(b->begin(), b->end());
}

TEST(EncodeRequestPacketTest, GoldenRequest) {
  auto metadata = encode_metadata({{"accept-language", "en"}});
  ASSERT_TRUE(metadata.has_value());
  auto packet = encode_request_packet(19, 1, *metadata, "", 60s);
  ASSERT_TRUE(packet.has_value());
  // 13 fixed bytes (header 1, command 1, id 4, time-out 2, metadata length 2, body length 3) plus
  // 19 of metadata: 1 + 15 for the key and 1 + 2 for the value. Hence "0013" below; 60 s is 60000
  // ms, "ea60".
  EXPECT_EQ(packet->size(), 32u);
  EXPECT_EQ(hex(*packet), "0113" "00000001" "ea60" "0013" "000000" "0f" + hex("accept-language") + "02" + hex("en"));
  // The time-out is whole milliseconds, truncated.
  auto odd = encode_request_packet(2, 0x01020304, "", "\x08\x01", 1s + 999999ns);
  // 1.000999999 s becomes 1000 ms, "03e8"; rounding up would give "03e9".
  EXPECT_EQ(hex(*odd), "0102" "01020304" "03e8" "0000" "000002" "0801");
}

TEST(EncodeRequestPacketTest, MetadataPrefixes) {
  struct Case {
    std::size_t length;
    std::string prefix;  // empty: refused
  };
  // Both sides of each limit. 127 is the last length with a one-byte prefix; 128 becomes 0x8000 |
  // 128 = "8080", and 200 (0xc8) becomes "80c8". 32767 fills the 15 bits left beside the marker
  // bit, so 32768 has no encoding.
  for (const Case& c : std::vector<Case>{{0, "00"}, {127, "7f"}, {128, "8080"}, {200, "80c8"},
                                         {32767, "ffff"}, {32768, ""}}) {
    auto block = encode_metadata({{"k", std::string(c.length, 'v')}});
    if (c.prefix.empty()) {
      ASSERT_FALSE(block.has_value()) << c.length;
      EXPECT_EQ(block.error(), api::http::ApiError::other(api::http::ErrorCode::Marshal, "fail to encode packet request"));
      continue;
    }
    ASSERT_TRUE(block.has_value()) << c.length;
    // "016b" is the key "k" behind its length. `prefix` holds hex digits, two to a byte, so half
    // its size is the number of prefix bytes in the block.
    EXPECT_EQ(hex(block->substr(0, 2 + c.prefix.size() / 2)), "016b" + c.prefix) << c.length;
    EXPECT_EQ(block->size(), 2 + c.prefix.size() / 2 + c.length);
  }
  // A long key is refused as well, and an empty map is an empty block.
  EXPECT_FALSE(encode_metadata({{std::string(40000, 'k'), "v"}}).has_value());
  EXPECT_EQ(encode_metadata({})->size(), 0u);
}

TEST(EncodeRequestPacketTest, TooWideValuesAreRefusedNeverTruncated) {
  log::LogCapture capture;
  // Each text is one byte over its limit (0xFFFF and 0xFFFFFF). The cases below hold views of
  // them, so both must outlive `cases`.
  const std::string big_meta(65536, 'm');
  const std::string big_body(16777216, 'b');
  struct Case {
    std::uint32_t command;
    std::string_view metadata;
    std::string_view body;
    std::chrono::nanoseconds timeout;
    std::string line;
  };
  // Each row breaks a single field and keeps the others valid, so the expected line can come from
  // that field's check alone. A negative time-out has its own wording, as it is not a matter of
  // width.
  const std::vector<Case> cases = {
      {256, "", "", 60s, "fail to encode packet request: command 256 exceeds 8 bits"},
      {19, "", "", 65536ms, "fail to encode packet request: time-out of 65536 ms exceeds 16 bits"},
      {19, "", "", -1ms, "fail to encode packet request: time-out is negative"},
      {19, big_meta, "", 60s, "fail to encode packet request: metadata of 65536 bytes exceeds 16 bits"},
      {19, "", big_body, 60s, "fail to encode packet request: body of 16777216 bytes exceeds 24 bits"},
  };
  for (const auto& c : cases) {
    auto got = encode_request_packet(c.command, 1, c.metadata, c.body, c.timeout);
    ASSERT_FALSE(got.has_value()) << c.line;
    EXPECT_EQ(got.error(), api::http::ApiError::other(api::http::ErrorCode::Marshal, "fail to encode packet request"));
    EXPECT_TRUE(capture.contains(c.line)) << c.line;
  }
  // The largest values that fit are written exactly.
  auto edge = encode_request_packet(255, 0xFFFFFFFF, big_meta.substr(1), "", 65535ms);
  ASSERT_TRUE(edge.has_value());
  // The 13 fixed bytes with command, id, time-out and metadata length at their maximum. Dropping
  // one character from `big_meta` gives exactly 65535 bytes.
  EXPECT_EQ(hex(edge->substr(0, 13)), "01ff" "ffffffff" "ffff" "ffff" "000000");
}

TEST(EncodeRequestPacketTest, TraceIdEntryIsAppended) {
  // One existing entry, "a" with value "b"; the append must leave it in place and write behind it.
  // Key and trace id are both 13 characters long, hence "0d" twice.
  Bytes metadata = unhex("01610162");
  append_trace_id_metadata(metadata, "0000abcd:abcd");
  EXPECT_EQ(hex(metadata), "01610162" "0d" + hex("uber-trace-id") + "0d" + hex("0000abcd:abcd"));
}

// The packet written in one go is the packet of the metadata with the entry appended, its refusals
// included: the entry counts towards the metadata's limit.
TEST(EncodeRequestPacketTest, TracedPacketIsThePacketOfTheAppendedMetadata) {
  log::LogCapture capture;
  const std::string trace = "0000abcd:abcd";
  const std::size_t entry = 1 + 13 + 1 + trace.size();
  // The entry takes 1 + 13 + 1 + 13 = 28 bytes. Metadata of 65507 bytes therefore ends at exactly
  // 65535 and is written, while 65508 reaches 65536 and is refused.
  for (const std::string& metadata : {std::string(), unhex("01610162"), std::string(0xFFFF - entry, 'm'),
                                      std::string(0x10000 - entry, 'm')}) {
    Bytes appended = metadata;
    append_trace_id_metadata(appended, trace);
    auto one_go = encode_traced_request_packet(19, 7, metadata, trace, "\x08\x01", 60s);
    auto two_steps = encode_request_packet(19, 7, appended, "\x08\x01", 60s);
    // Compares the whole results, so equal bytes and equal errors both count as agreement.
    EXPECT_EQ(one_go, two_steps) << metadata.size();
  }
  EXPECT_TRUE(capture.contains("fail to encode packet request: metadata of 65536 bytes exceeds 16 bits"));
  EXPECT_EQ(encode_traced_request_packet(256, 1, "", trace, "", 60s).error(),
            api::http::ApiError::other(api::http::ErrorCode::Marshal, "fail to encode packet request"));
}

TEST(ReadPacketTest, GoldenPushAndDebugText) {
  const std::string message = unhex("0366" "0000" "000003" "080110");
  auto read = read_packet(message);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->header.gzip);
  const auto& push = std::get<PushPacket>(read->packet);
  EXPECT_EQ(push, (PushPacket{102, 0, 3, "", "\x08\x01\x10"}));
  EXPECT_EQ(debug_text(push), "PushPacket { command: 102, metadata_len: 0, body_len: 3, metadata: [], body: [8, 1, 16] }");
  // 0x23 is the push type 3 with the gzip bit 0x20 set. The body is not gzip data, yet the message
  // reads, because the reader reports the flag without inflating.
  auto gz = read_packet(unhex("2366" "0000" "000003" "080110"));
  ASSERT_TRUE(gz.has_value());
  EXPECT_TRUE(gz->header.gzip);
}

TEST(ReadPacketTest, RequestRoundTripsAndPrints) {
  auto bytes = encode_request_packet(19, 7, "\x01k\x01v", "\x08\x01", 60s);
  auto read = read_packet(*bytes + "trailing");  // bytes after the body are ignored
  ASSERT_TRUE(read.has_value());
  const auto& request = std::get<RequestPacketOwned>(read->packet);
  EXPECT_EQ(request, (RequestPacketOwned{19, 7, 60000, 4, 2, "\x01k\x01v", "\x08\x01"}));
  EXPECT_EQ(debug_text(request),
            "RequestPacketOwned { command: 19, id: 7, timeout_in_ms: 60000, metadata_len: 4, body_len: 2, metadata: [1, "
            "107, 1, 118], body: [8, 1] }");
}

TEST(ReadPacketTest, ResponseStatusIsNormalised) {
  struct Case {
    std::uint8_t wire;
    std::uint8_t held;
  };
  // 8 is the last status held as sent and 9 the first held as 100.
  for (const Case& c : std::vector<Case>{{0, 0}, {3, 3}, {8, 8}, {9, 100}, {200, 100}, {255, 100}}) {
    std::string message = unhex("0213" "00000005");
    // The status byte sits between the id and the metadata length, so the message is put together
    // around it.
    message.push_back(static_cast<char>(c.wire));
    message += unhex("0001" "000002" "aa" "0801");
    auto read = read_packet(message);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::get<ResponsePacket>(read->packet), (ResponsePacket{19, 5, c.held, 1, 2, "\xaa", "\x08\x01"}));
  }
}

// Every truncation point of every layout reports the read that could not complete.
TEST(ReadPacketTest, EveryTruncationPoint) {
  const std::string request = unhex("01" "13" "00000001" "ea60" "0002" "000001" "6162" "63");
  const std::string response = unhex("02" "13" "00000001" "00" "0002" "000001" "6162" "63");
  const std::string push = unhex("03" "66" "0002" "000001" "6162" "63");
  // Field widths after the header byte, then the metadata and body bytes (reported as 1 byte).
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> layouts = {
      {request, {1, 4, 2, 2, 3, 2, 1}}, {response, {1, 4, 1, 2, 3, 2, 1}}, {push, {1, 2, 3, 2, 1}}};
  for (const auto& [whole, widths] : layouts) {
    ASSERT_TRUE(read_packet(whole).has_value());
    // `field` is the field that the cut leaves incomplete and `field_start` its offset, which
    // begins behind the header byte. For the request cut to 4 bytes, the command ends at 2 and the
    // id would end at 6, so the id is the failing read: 32 bits, 4 bytes. A cut exactly at a
    // field's end moves on to the next one. `cut` stays below the whole size, so `field` cannot
    // run past `widths`.
    std::size_t field_start = 1;
    std::size_t field = 0;
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
      while (cut >= field_start + widths[field]) field_start += widths[field++];
      // The last two widths are metadata and body; a shortage there is reported as 1 byte however
      // many are missing.
      const bool fixed = field + 2 < widths.size();
      const std::size_t need = fixed ? widths[field] : 1;
      auto got = read_packet(std::string_view(whole).substr(0, cut));
      ASSERT_FALSE(got.has_value()) << hex(whole) << " cut " << cut;
      EXPECT_EQ(got.error(), "Not enough data, need " + std::to_string(need * 8) + " bits (or " + std::to_string(need) +
                                 " bytes)")
          << hex(whole) << " cut " << cut;
    }
  }
  EXPECT_EQ(read_packet(std::string_view()).error(), "Not enough data, need 8 bits (or 1 bytes)");
  EXPECT_EQ(read_packet(unhex("01" "13" "00000001" "ea60" "0000" "0000")).error(),
            "Not enough data, need 24 bits (or 3 bytes)");  // 12 bytes: one short of a request
  EXPECT_EQ(read_packet(unhex("05")).error(), "Parse error: Could not match enum variant id = 5 on enum `PacketType`");
  // 0xc1 is request type 1 with the two top bits set; neither is the gzip bit, and the type still
  // reads as a request.
  auto ignored_bits = read_packet(unhex("c1" "13" "00000001" "ea60" "0000" "000000"));
  ASSERT_TRUE(ignored_bits.has_value());
  EXPECT_FALSE(ignored_bits->header.gzip);
}

// A response read with its message's buffer as the body reads as `read_packet` reads it, fails as
// it fails (the message then untouched), and leaves every other message alone.
TEST(ReadPacketTest, ResponseTakingTheBodyReadsAsReadPacket) {
  const std::string response = unhex("02" "13" "00000001" "09" "0002" "000003" "6162" "080110");
  std::vector<std::string> answers = {response, response + "trailing", unhex("02" "13" "00000002" "00" "0000" "000000")};
  // Cuts start at 1 because the header byte is what marks a message as a response. The empty
  // message belongs to `others` below.
  for (std::size_t cut = 1; cut < response.size(); ++cut) answers.push_back(response.substr(0, cut));
  for (const auto& message : answers) {
    SCOPED_TRACE(hex(message));
    auto expected = read_packet(message);
    std::string taken = message;
    auto got = read_response_taking_body(taken);
    // The outer optional says the message was a response without gzip, even when cut short; the
    // inner expected says whether it read.
    ASSERT_TRUE(got.has_value());
    if (expected) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, std::get<ResponsePacket>(expected->packet));
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error(), expected.error());
      EXPECT_EQ(taken, message);
    }
  }
  const std::vector<std::string> others = {
      unhex("22" "13" "00000001" "00" "0000" "000001" "63"),  // gzip: inflated from a copy
      unhex("0366" "0000" "000003" "080110"), *encode_request_packet(19, 7, "", "\x08\x01", 60s), unhex("05"), ""};
  for (const auto& message : others) {
    std::string kept = message;
    EXPECT_FALSE(read_response_taking_body(kept).has_value()) << hex(message);
    EXPECT_EQ(kept, message);
  }
}

// A packet read into a kept buffer reads as `read_packet` reads it (every layout, every cut), and its
// body is written into that buffer when it fits there.
TEST(ReadPacketTest, BodyIntoKeptStorageReadsAsReadPacket) {
  const std::vector<std::string> whole = {
      unhex("0366" "0002" "000003" "6162" "080110"),
      unhex("02" "13" "00000001" "09" "0002" "000003" "6162" "080110"),
      *encode_request_packet(19, 7, "\x01k\x01v", "\x08\x01", 60s),
      unhex("0366" "0000" "000000"),
  };
  for (const auto& packet : whole) {
    // Runs from the empty message to the whole packet, then one step further, which stands for the
    // packet with bytes after its body.
    for (std::size_t cut = 0; cut <= packet.size() + 1; ++cut) {
      const std::string message = cut <= packet.size() ? packet.substr(0, cut) : packet + "trailing";
      SCOPED_TRACE(hex(message));
      auto expected = read_packet(message);
      Bytes storage;
      // 64 bytes is more than a string usually stores inline, so the text lives on the heap and
      // moving the string keeps its address. Without the reserve, `kept` would point into the
      // local object and the check below would fail.
      storage.reserve(64);
      const char* kept = storage.data();
      auto got = read_packet(message, std::move(storage));
      ASSERT_EQ(got.has_value(), expected.has_value());
      if (!got) {
        EXPECT_EQ(got.error(), expected.error());
        continue;
      }
      EXPECT_EQ(got->header, expected->header);
      EXPECT_EQ(got->packet, expected->packet);
      // The explicit reference return type matters: a deduced one would copy the body, and the
      // copy's address would not be `kept`.
      const Bytes& body = std::visit([](const auto& p) -> const Bytes& { return p.body; }, got->packet);
      // Holds for the push with an empty body too: the storage must be carried over even when
      // nothing is written into it.
      EXPECT_EQ(body.data(), kept);
    }
  }
}

TEST(ReadPacketTest, ClaimedLengthsAreCheckedBeforeAllocating) {
  // A 7-byte push that claims a 16 MB body fails without reserving it.
  auto got = read_packet(unhex("03" "66" "0000" "ffffff"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Not enough data, need 8 bits (or 1 bytes)");
  // The same for metadata: 65535 bytes claimed with one byte left.
  EXPECT_EQ(read_packet(unhex("03" "66" "ffff" "000000" "00")).error(), "Not enough data, need 8 bits (or 1 bytes)");
}

TEST(ReadPacketTest, IntakeErrorKeepsTheReaderText) {
  EXPECT_EQ(packet_error_to_engine_error("Not enough data, need 8 bits (or 1 bytes)").text,
            "Not enough data, need 8 bits (or 1 bytes)");
}

}  // namespace
}  // namespace engine::ws::binary::packets
