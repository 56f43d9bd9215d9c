// The generated message classes of the quote gateway, for .cpp files and private headers of the
// modules that send, receive or store them (the binary wire, the quote client, the stock store).
// Never include this from a widely used public header: it pulls in libprotobuf.
//
//   #include "engine/proto/messages_impl.h"
//   auto detail = engine::proto::decode<engine::proto::quote::StockDetail>(body);
#pragma once

#include <expected>
#include <string_view>

#include "engine/proto/codec.h"
#include "engine/proto/gateway.pb.h"
#include "engine/proto/gateway_quote.pb.h"

namespace engine::proto {

namespace quote = ::zq::quote::gateway;
namespace envelope = ::gateway;

// A fresh message of type M from `bytes`, or the walker's (or parser's) error.
template <typename M>
std::expected<M, DecodeError> decode(std::string_view bytes) {
  M message;
  if (auto ok = decode_into(message, bytes); !ok) return std::unexpected(std::move(ok.error()));
  return message;
}

}  // namespace engine::proto
