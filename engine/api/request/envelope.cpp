#include "engine/api/request/envelope.h"

#include <fmt/format.h>

#include "engine/proto/messages_impl.h"
#include "engine/util/json/record.h"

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

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0 (overlong forms, surrogates and code points
// above U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (n == 0 || c > 0xf4 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  if (c == 0xe0 && b(i + 1) < 0xa0) return 0;
  if (c == 0xed && b(i + 1) >= 0xa0) return 0;
  if (c == 0xf0 && b(i + 1) < 0x90) return 0;
  if (c == 0xf4 && b(i + 1) >= 0x90) return 0;
  return n;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    int hi = 0, lo = 0;
    if (text[i] == '%' && i + 2 < text.size() && (hi = hex_digit(text[i + 1])) >= 0 &&
        (lo = hex_digit(text[i + 2])) >= 0) {
      bytes.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto n = utf8_sequence(bytes, i)) {
      out.append(bytes, i, n);
      i += n;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

}  // namespace

const std::string* header_map_get(const helper::tls::AnswerHeaders& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

std::string error_detail_header(const helper::tls::AnswerHeaders& headers) {
  const auto* v = header_map_get(headers, "x-error-detail");
  return v ? percent_decode_lossy(*v) : std::string();
}

std::string trace_id_header(const helper::tls::AnswerHeaders& headers) {
  const auto* v = header_map_get(headers, "x-trace-id");
  return v ? *v : std::string();
}

http::ApiError unmarshal_error(std::string_view reader_message) {
  return http::ApiError::other(http::ErrorCode::Unmarshal, fmt::format("fail to unmarshal json response: {}", reader_message));
}

http::ApiError decode_protobuf_error(std::string_view decoder_message) {
  return http::ApiError::other(http::ErrorCode::Unmarshal,
                               fmt::format("fail to decode protobuf response: {}", decoder_message));
}

http::ApiError general_error_from_display(std::string display) {
  return http::ApiError::other(http::ErrorCode::General, std::move(display));
}

http::ApiError deduplicated_error() { return http::ApiError::other(http::ErrorCode::Deduplicated, "error deduplicated"); }

std::expected<std::string, http::ApiError> decode_proto_http_response(const service::ApiResponse& answer) {
  const auto* ct = header_map_get(answer.headers, "content-type");
  if (ct == nullptr || *ct != "application/proto")
    return std::unexpected(http::ApiError::other(http::ErrorCode::Unmarshal, "Content-Type is not application/proto"));
  auto bytes = util::json::read_value<std::vector<std::uint8_t>>(answer.data);
  if (!bytes) return std::unexpected(unmarshal_error(bytes.error()));
  auto envelope = decode_api_response(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!envelope) return std::unexpected(decode_protobuf_error(envelope.error()));
  if (envelope->code == 0 && envelope->data) return std::move(envelope->data->value);
  http::HttpError error;
  error.status = 499;
  error.code = envelope->code;
  error.message = std::move(envelope->message);
  error.detail = error_detail_header(answer.headers);
  error.trace_id = trace_id_header(answer.headers);
  error.headers = answer.headers;
  return std::unexpected(http::ApiError::http(std::move(error)));
}

}  // namespace engine::api::request
