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

#include "engine/api/service/service.h"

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

// The envelope of a pipeline answer; "Content-Type is not application/proto" when the answer's
// "content-type" differs, an error when `data` is not an array of byte values.
std::expected<ProtoEnvelope, std::string> decode_proto_http_response(const service::ApiResponse& answer);

}  // namespace engine::api::request
