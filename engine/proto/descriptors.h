// `QuoteDescriptors`: the process-wide descriptor pool of the gateway's schema, and the JSON of the
// pushes that reach JavaScript through it (PushPrice, PushListPrice, PushOptionPrice,
// PushOptionListPrice).
//
// The pool is the generated one, set up once on first use (concurrent first callers wait for the
// one that builds it) and read-only afterwards. A dynamic message is a new instance of the
// generated type that the descriptor names, decoded through the walker, so the typed record is the
// same object: a .cpp that includes messages_impl.h reads it with
// `google::protobuf::DynamicCastToGenerated<quote::QuoteDetail>(&dynamic.message())`.
//
// Push JSON: the schema's field names, fields at their default left out, 64-bit integers as
// strings, enumerations by value name (an unlisted number as the number), keys in field-number
// order. It is always printed from a parsed message (the printer serialises it first), never from
// the raw body, whose order is the sender's and whose keys may repeat.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/proto/codec.h"
#include "engine/util/json/value.h"

namespace engine::proto {

// Makes sure the pool and the JSON options exist; later calls return at once.
void ensure_descriptor_pool();

// The message type of a full name ("zq.quote.gateway.QuoteDetail"), or null when the pool has none.
const google::protobuf::Descriptor* find_message_descriptor(std::string_view full_name);

// The type itself; a fault "no message found" when there is none.
const google::protobuf::Descriptor& expect_message_found(const google::protobuf::Descriptor* type);

// A decoded message of a type chosen at run time. Owns its message.
class DynamicMessage {
 public:
  explicit DynamicMessage(google::protobuf::Message* owned) noexcept;
  DynamicMessage(DynamicMessage&& other) noexcept;
  DynamicMessage& operator=(DynamicMessage&& other) noexcept;
  ~DynamicMessage();

  const google::protobuf::Message& message() const noexcept { return *message_; }
  google::protobuf::Message& mutable_message() noexcept { return *message_; }
  // The standard encoding of the message.
  std::string encode() const;

 private:
  google::protobuf::Message* message_;
};

// A fresh message of `type` from `body`, or the walker's error.
std::expected<DynamicMessage, DecodeError> decode_dynamic_message(const google::protobuf::Descriptor& type,
                                                                  std::string_view body);

// The push JSON of a message as a JSON value, or the printer's or reader's error text.
std::expected<util::json::Value, std::string> dynamic_message_to_json(const google::protobuf::Message& message);

// How many times the pool has been set up in this process (1 once used); for tests.
int descriptor_pool_builds() noexcept;

}  // namespace engine::proto
