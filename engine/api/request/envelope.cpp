#include "engine/api/request/envelope.h"

#include "engine/proto/messages_impl.h"

namespace engine::api::request {

std::expected<ProtoEnvelope, std::string> decode_api_response(std::string_view bytes) {
  auto decoded = proto::decode<proto::envelope::APIResponse>(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  ProtoEnvelope out;
  out.code = decoded->code();
  out.message = std::move(*decoded->mutable_message());
  if (decoded->has_data())
    out.data = AnyMessage{std::move(*decoded->mutable_data()->mutable_type_url()),
                          std::move(*decoded->mutable_data()->mutable_value())};
  return out;
}

std::expected<ProtoEnvelope, std::string> decode_proto_http_response(const service::ApiResponse& answer) {
  auto ct = answer.headers.find("content-type");
  if (ct == answer.headers.end() || ct->second != "application/proto")
    return std::unexpected(std::string("Content-Type is not application/proto"));
  if (!answer.data.is_array()) return std::unexpected(std::string("proto body is not a byte array"));
  std::string bytes;
  bytes.reserve(answer.data.as_array().size());
  for (const auto& b : answer.data.as_array()) {
    if (b.kind() != util::json::Kind::unsigned_integer || b.as_u64() > 255)
      return std::unexpected(std::string("proto body is not a byte array"));
    bytes.push_back(static_cast<char>(b.as_u64()));
  }
  return decode_api_response(bytes);
}

}  // namespace engine::api::request
