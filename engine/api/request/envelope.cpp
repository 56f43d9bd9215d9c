#include "engine/api/request/envelope.h"

namespace engine::api::request {

namespace {

// A bounded reader of the protocol-buffer wire format: every length is checked against the bytes
// left before anything is taken.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}
  bool done() const noexcept { return rest_.empty(); }

  std::expected<std::uint64_t, std::string> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return std::unexpected(std::string("truncated varint"));
      auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected(std::string("varint too long"));
  }

  std::expected<std::string_view, std::string> bytes() {
    auto len = varint();
    if (!len) return std::unexpected(len.error());
    if (*len > rest_.size()) return std::unexpected(std::string("truncated length-delimited field"));
    std::string_view out = rest_.substr(0, *len);
    rest_.remove_prefix(*len);
    return out;
  }

  std::expected<void, std::string> skip(unsigned wire_type) {
    switch (wire_type) {
      case 0:
        if (auto v = varint(); !v) return std::unexpected(v.error());
        return {};
      case 1:
      case 5: {
        std::size_t n = wire_type == 1 ? 8 : 4;
        if (rest_.size() < n) return std::unexpected(std::string("truncated fixed field"));
        rest_.remove_prefix(n);
        return {};
      }
      case 2:
        if (auto b = bytes(); !b) return std::unexpected(b.error());
        return {};
      default:
        return std::unexpected("invalid wire type " + std::to_string(wire_type));
    }
  }

  // A field key: the field number and wire type.
  std::expected<std::pair<std::uint32_t, unsigned>, std::string> key() {
    auto k = varint();
    if (!k) return std::unexpected(k.error());
    auto number = *k >> 3;
    if (number == 0 || number > 0x1fffffff) return std::unexpected(std::string("invalid field number"));
    return std::pair{static_cast<std::uint32_t>(number), static_cast<unsigned>(*k & 7)};
  }

 private:
  std::string_view rest_;
};

std::expected<AnyMessage, std::string> decode_any(std::string_view bytes) {
  WireReader r(bytes);
  AnyMessage any;
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    auto [number, type] = *k;
    if ((number == 1 || number == 2) && type == 2) {
      auto b = r.bytes();
      if (!b) return std::unexpected(b.error());
      (number == 1 ? any.type_url : any.value) = std::string(*b);
    } else if (number == 1 || number == 2) {
      return std::unexpected("wrong wire type for field " + std::to_string(number));
    } else if (auto s = r.skip(type); !s) {
      return std::unexpected(s.error());
    }
  }
  return any;
}

}  // namespace

std::expected<ProtoEnvelope, std::string> decode_api_response(std::string_view bytes) {
  WireReader r(bytes);
  ProtoEnvelope out;
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    auto [number, type] = *k;
    if (number == 1) {
      if (type != 0) return std::unexpected(std::string("wrong wire type for field 1"));
      auto v = r.varint();
      if (!v) return std::unexpected(v.error());
      out.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));  // int32: low 32 bits
    } else if (number == 2 || number == 3) {
      if (type != 2) return std::unexpected("wrong wire type for field " + std::to_string(number));
      auto b = r.bytes();
      if (!b) return std::unexpected(b.error());
      if (number == 2) {
        out.message = std::string(*b);
      } else {
        auto any = decode_any(*b);
        if (!any) return std::unexpected(any.error());
        out.data = std::move(*any);
      }
    } else if (auto s = r.skip(type); !s) {
      return std::unexpected(s.error());
    }
  }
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
