#include "engine/api/request/envelope.h"

#include <gtest/gtest.h>

namespace engine::api::request {
namespace {

namespace json = util::json;

// code = -7 (int32 as a 10-byte varint), message "bad", data Any{"type.x/M", "\x08\x01"}, and an
// unknown fixed32 field 9 that is skipped.
const std::string envelope_bytes = std::string("\x08\xf9\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11) + "\x12\x03" "bad" +
                                   std::string("\x1a\x0e\x0a\x08type.x/M\x12\x02\x08\x01", 16) +
                                   std::string("\x4d\x01\x02\x03\x04", 5);

TEST(ProtoEnvelope, DecodesTheFields) {
  auto e = decode_api_response(envelope_bytes);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->code, -7);
  EXPECT_EQ(e->message, "bad");
  ASSERT_TRUE(e->data);
  EXPECT_EQ(e->data->type_url, "type.x/M");
  EXPECT_EQ(e->data->value, std::string("\x08\x01", 2));
  EXPECT_EQ(decode_api_response("")->code, 0);
}

TEST(ProtoEnvelope, RefusesMalformedInput) {
  for (std::string_view bad : {std::string_view("\x08", 1), std::string_view("\x12\x05" "ab", 4), std::string_view("\x0a\x01" "x", 3),
                               std::string_view("\x0f", 1), std::string_view("\x00", 1), std::string_view("\x1a\x02\x0a\x05", 4)})
    EXPECT_FALSE(decode_api_response(bad)) << json::Value(std::string(bad)).is_string();
  EXPECT_EQ(decode_api_response(std::string_view("\x12\x05" "ab", 4)).error(),
            "failed to decode Protobuf message: ApiResponse.message: buffer underflow");
}

TEST(ProtoEnvelope, ReadsThePipelineByteArray) {
  json::Array bytes;
  for (unsigned char c : envelope_bytes) bytes.emplace_back(static_cast<std::uint64_t>(c));
  service::ApiResponse answer{json::Value(bytes), {{"content-type", "application/proto"}}};
  ASSERT_TRUE(decode_proto_http_response(answer));
  EXPECT_EQ(decode_proto_http_response(answer)->message, "bad");
  answer.headers["content-type"] = "application/proto; charset=x";
  EXPECT_EQ(decode_proto_http_response(answer).error(), "Content-Type is not application/proto");
  service::ApiResponse not_bytes{json::Value(json::Array{json::Value(std::uint64_t{256})}), {{"content-type", "application/proto"}}};
  EXPECT_FALSE(decode_proto_http_response(not_bytes));
}

}  // namespace
}  // namespace engine::api::request
