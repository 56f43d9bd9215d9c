// The protocol-buffer form of the back-end answer envelope, `APIResponse` of gateway.proto:
//   1 code (int32), 2 message (string), 3 data (google.protobuf.Any: 1 type_url, 2 value).
// The request pipeline hands a "application/proto" answer on as a JSON array of its bytes; this
// reads the envelope back from it. The payload stays undecoded bytes: the caller that knows the
// message decodes `data->value` with its own message class.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/core/error.h"
#include "engine/api/core/service.h"

namespace engine::api::request {

struct AnyMessage {
  std::string type_url;
  std::string value;
  friend bool operator==(const AnyMessage&, const AnyMessage&) = default;
};

struct ProtoEnvelope {
  std::int32_t code = 0;
  std::string message;
  std::optional<AnyMessage> data;
  friend bool operator==(const ProtoEnvelope&, const ProtoEnvelope&) = default;
};

// Decoded through engine/proto's walker: unknown fields skipped; a malformed key, a wrong wire type,
// truncated data or a text that is not UTF-8 is an error with the walker's text ("failed to decode
// Protobuf message: …").
std::expected<ProtoEnvelope, std::string> decode_api_response(std::string_view bytes);

// The payload bytes of a pipeline answer's envelope (its type URL is not looked at), or:
//   - "other" 40003 "Content-Type is not application/proto" unless "content-type" is exactly that;
//   - `unmarshal_error` when `data` is not an array of integers 0 to 255;
//   - `decode_protobuf_error` when the envelope does not decode;
//   - "http" 499 {envelope code, message, decoded "x-error-detail", "x-trace-id", the headers,
//     data null} for a non-zero code or a missing payload.
std::expected<std::string, http::ApiError> decode_proto_http_response(const service::ApiResponse& answer);

// Exact lookup of a header by its (lower-case) name.
const std::string* header_map_get(const helper::tls::AnswerHeaders& headers, std::string_view name);
// "x-error-detail", percent-decoded, invalid UTF-8 replaced by U+FFFD; "" when absent.
std::string error_detail_header(const helper::tls::AnswerHeaders& headers);
// "x-trace-id" unchanged; "" when absent.
std::string trace_id_header(const helper::tls::AnswerHeaders& headers);

// "other" 40003 "fail to unmarshal json response: {reader's text}".
http::ApiError unmarshal_error(std::string_view reader_message);
// "other" 40003 "fail to decode protobuf response: {decoder's text}".
http::ApiError decode_protobuf_error(std::string_view decoder_message);
// "other" 40000 with the text as it stands.
http::ApiError general_error_from_display(std::string display);
// "other" 40008 "error deduplicated".
http::ApiError deduplicated_error();

}  // namespace engine::api::request
