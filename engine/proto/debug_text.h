// Debug texts of gateway messages, for log lines only.
//
//   AuthResponse { session_id: [[REDACTED]], expires: 5, user_quote: None, quote_level_status: QuoteLevelStatus { … } }
//
// Every field in field-number order, defaults included; texts quoted; an absent message as None;
// lists in brackets, maps in braces with their keys sorted. An enumeration value prints its name in
// capitalised words with the enumeration's own name taken off the front (QUOTE_SRC_NSDQ of
// QuoteSrc as Nsdq, TPL_ST as TplSt); a number the schema does not list prints as the number.
// `AuthRequest.token` and every `session_id` print as [[REDACTED]].
#pragma once

#include <string>

namespace google::protobuf {
class EnumDescriptor;
class Message;
}  // namespace google::protobuf

namespace engine::proto {

std::string debug_text(const google::protobuf::Message& message);

std::string enum_debug_name(const google::protobuf::EnumDescriptor& type, int number);

}  // namespace engine::proto
