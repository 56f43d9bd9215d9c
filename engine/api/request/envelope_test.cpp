#include "engine/api/request/envelope.h"

#include <gtest/gtest.h>

#include "engine/proto/codec.h"
#include "engine/proto/messages_impl.h"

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

json::Value byte_array(std::string_view bytes) {
  json::Array out;
  for (unsigned char c : bytes) out.emplace_back(static_cast<std::uint64_t>(c));
  return json::Value(std::move(out));
}

std::string envelope(std::int32_t code, std::string_view message, std::optional<AnyMessage> data) {
  proto::envelope::APIResponse m;
  m.set_code(code);
  m.set_message(std::string(message));
  if (data) {
    m.mutable_data()->set_type_url(data->type_url);
    m.mutable_data()->set_value(data->value);
  }
  return proto::encode(m);
}

const helper::tls::AnswerHeaders proto_headers{{"content-type", "application/proto"}};

TEST(ProtoHttpAnswer, PayloadWhateverTheTypeUrl) {
  for (const char* url : {"type.googleapis.com/zq.quote.gateway.StockDetail", "", "nonsense"}) {
    service::ApiResponse answer{byte_array(envelope(0, "", AnyMessage{url, "\x08\x01"})), proto_headers};
    auto payload = decode_proto_http_response(answer);
    ASSERT_TRUE(payload) << url;
    EXPECT_EQ(*payload, "\x08\x01");
  }
  // The unknown field of the hand-made envelope is skipped; its code -7 makes it an error answer.
  service::ApiResponse odd{byte_array(envelope_bytes), proto_headers};
  EXPECT_EQ(decode_proto_http_response(odd).error().as_http().code, -7);
}

TEST(ProtoHttpAnswer, RefusedAnswers) {
  struct Case {
    const char* name;
    json::Value data;
    helper::tls::AnswerHeaders headers;
    std::string starts;
  };
  const std::string good = envelope(0, "", AnyMessage{"t", "x"});
  const Case cases[] = {
      {"no content type", byte_array(good), {}, "Content-Type is not application/proto"},
      {"parameter", byte_array(good), {{"content-type", "application/proto; charset=utf-8"}},
       "Content-Type is not application/proto"},
      {"upper case", byte_array(good), {{"content-type", "Application/Proto"}}, "Content-Type is not application/proto"},
      {"json", byte_array(good), {{"content-type", "application/json"}}, "Content-Type is not application/proto"},
      {"256", json::Value(json::Array{json::Value(std::uint64_t{1}), json::Value(std::uint64_t{256})}), proto_headers,
       "fail to unmarshal json response: "},
      {"negative", json::Value(json::Array{json::Value(std::int64_t{-1})}), proto_headers,
       "fail to unmarshal json response: "},
      {"null", json::Value(), proto_headers, "fail to unmarshal json response: "},
      {"text", json::Value(std::string("abc")), proto_headers, "fail to unmarshal json response: "},
      {"object", json::Value(json::Object{}), proto_headers, "fail to unmarshal json response: "},
      {"truncated", byte_array("\x12\x05" "ab"), proto_headers,
       "fail to decode protobuf response: failed to decode Protobuf message: ApiResponse.message: "},
  };
  for (const auto& c : cases) {
    auto out = decode_proto_http_response(service::ApiResponse{c.data, c.headers});
    ASSERT_FALSE(out) << c.name;
    ASSERT_TRUE(out.error().is_other()) << c.name;
    EXPECT_EQ(out.error().as_other().code, http::ErrorCode::Unmarshal) << c.name;
    EXPECT_TRUE(out.error().as_other().reason.starts_with(c.starts)) << c.name << ": " << out.error().as_other().reason;
  }
  // An empty array is an empty envelope: code 0 and no data.
  EXPECT_TRUE(decode_proto_http_response(service::ApiResponse{json::Value(json::Array{}), proto_headers}).error().is_http());
}

TEST(ProtoHttpAnswer, ErrorEnvelopesBecomeHttpErrors) {
  service::ApiResponse no_data{byte_array(envelope(0, "", std::nullopt)), proto_headers};
  auto e = decode_proto_http_response(no_data).error();
  ASSERT_TRUE(e.is_http());
  EXPECT_EQ(e.as_http().status, 499);
  EXPECT_EQ(e.as_http().code, 0);
  EXPECT_EQ(e.as_http().detail, "");
  EXPECT_EQ(e.as_http().trace_id, "");
  EXPECT_TRUE(e.as_http().data.is_null());

  auto headers = proto_headers;
  headers["x-error-detail"] = "%E8%82%A1%E7%A5%A8 not found%2e%ff%zz";
  headers["x-trace-id"] = "abc-1";
  service::ApiResponse failed{byte_array(envelope(310010, "no stock", AnyMessage{"t", "payload"})), headers};
  auto f = decode_proto_http_response(failed).error();
  ASSERT_TRUE(f.is_http());
  EXPECT_EQ(f.as_http().status, 499);
  EXPECT_EQ(f.as_http().code, 310010);
  EXPECT_EQ(f.as_http().message, "no stock");
  EXPECT_EQ(f.as_http().detail, "\xe8\x82\xa1\xe7\xa5\xa8 not found.\xef\xbf\xbd%zz");
  EXPECT_EQ(f.as_http().trace_id, "abc-1");
  EXPECT_EQ(f.as_http().headers, headers);
}

TEST(ProtoHttpAnswer, ErrorConstructors) {
  EXPECT_EQ(unmarshal_error("x"), http::ApiError::other(http::ErrorCode::Unmarshal, "fail to unmarshal json response: x"));
  EXPECT_EQ(decode_protobuf_error("y"), http::ApiError::other(http::ErrorCode::Unmarshal, "fail to decode protobuf response: y"));
  EXPECT_EQ(general_error_from_display("z"), http::ApiError::other(http::ErrorCode::General, "z"));
  EXPECT_EQ(deduplicated_error(), http::ApiError::other(http::ErrorCode::Deduplicated, "error deduplicated"));
}

}  // namespace
}  // namespace engine::api::request
