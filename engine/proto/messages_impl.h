// The generated message classes of the quote gateway, for .cpp files and private headers of the
// modules that send, receive or store them (the binary wire, the quote client, the stock store).
// Never include this from a widely used public header: it pulls in libprotobuf.
//
//   #include "engine/proto/messages_impl.h"
//   auto detail = engine::proto::decode<engine::proto::quote::StockDetail>(body);
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/generated_enum_reflection.h>

#include "engine/proto/codec.h"
#include "engine/proto/gateway.pb.h"
#include "engine/proto/gateway_quote.pb.h"

namespace engine::proto {

namespace quote = ::zq::quote::gateway;
namespace envelope = ::gateway;

// `decode_into` for a generated class, its descriptor looked up once per type: on the push path the
// library's per-call lookup was a measurable share of a small message's decode.
template <typename M>
std::expected<void, DecodeError> decode_generated(M& message, std::string_view bytes) {
  static const google::protobuf::Descriptor* const type = M::descriptor();
  return decode_into(message, *type, bytes);
}

// A fresh message of type M from `bytes`, or the walker's (or parser's) error. The message is
// parsed where the caller receives it (a move of a message costs a second message and a swap).
template <typename M>
std::expected<M, DecodeError> decode(std::string_view bytes) {
  std::expected<M, DecodeError> out(std::in_place);
  if (auto ok = decode_generated(*out, bytes); !ok) out = std::unexpected(std::move(ok.error()));
  return out;
}

// An enumeration value from its number; "invalid enumeration value" for a number the schema does
// not list. (Decoded fields keep any number; this is for callers that need a listed one.)
template <typename E>
std::expected<E, std::string> enum_from_number(int number) {
  if (google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(number) == nullptr)
    return std::unexpected(std::string("invalid enumeration value"));
  return static_cast<E>(number);
}

}  // namespace engine::proto
