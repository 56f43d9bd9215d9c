// Decoding and encoding of the quote gateway's protocol-buffer messages.
//
// Every decode goes through our wire walker first: it checks the bytes against the message's
// descriptor and gives the exact error texts and limits the engine promises (libprotobuf would keep
// a field of the wrong wire type as unknown and word its errors its own way). Only bytes the walker
// accepts reach libprotobuf, through a stream whose recursion budget is above the walker's, and the
// parsed message keeps known fields only.
//
// An error reads "failed to decode Protobuf message: ", then one "Message.field: " entry per
// enclosing known field from the innermost outwards, then the reason (see walker.cpp for the
// reasons). Message names are the schema's short names in capitalised words (AHPremium is
// AhPremium, APIResponse is ApiResponse).
//
// This header stays free of protobuf includes; the generated classes come in through
// engine/proto/messages_impl.h, from .cpp files only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace engine::proto {

struct DecodeError {
  std::string message;  // the whole text, prefix included
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Nested messages (and nested unknown groups) may be this deep.
inline constexpr int max_decode_depth = 100;

// Checks `bytes` against the message type without building anything.
std::expected<void, DecodeError> walk_message(const google::protobuf::Descriptor& type, std::string_view bytes);

// Walks, then parses into `message`, which is cleared first and stays cleared on failure: nothing
// partial is kept. Unknown fields are dropped after the parse.
std::expected<void, DecodeError> decode_into(google::protobuf::Message& message, std::string_view bytes);
// The same with the message's type given: `message.GetDescriptor()` runs the library's one-time
// initialisation check on every call, which a caller that knows the generated class can skip
// (see `decode_generated` in messages_impl.h). `type` must be the message's own descriptor.
std::expected<void, DecodeError> decode_into(google::protobuf::Message& message,
                                             const google::protobuf::Descriptor& type, std::string_view bytes);

// The standard encoding, except that map<string, string> fields are written by hand after the
// other fields with an empty key or value left out of its entry (libprotobuf writes `12 00` for an
// empty value). Every message we encode has its map as its highest field, so field order holds.
std::string encode(const google::protobuf::Message& message);

// The schema name in capitalised words: "AHPremium" -> "AhPremium", "APIResponse" -> "ApiResponse",
// "TPL_INLINE_WARRANT" -> "TplInlineWarrant".
std::string capitalised_words(std::string_view name);

}  // namespace engine::proto
