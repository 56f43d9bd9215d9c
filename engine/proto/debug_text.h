// Debug texts of protocol-buffer messages (the gateway's and the text channel's), for log lines
// only.
//
//   AuthResponse { session_id: [[REDACTED]], expires: 5, user_quote: None, quote_level_status: Some(QuoteLevelStatus { … }) }
//
// Every field in field-number order, defaults included; texts quoted with JSON's escapes (the
// quote, the backslash and every control character escaped, \u00xx where JSON has no short form,
// everything else as it is); a singular message as
// None when absent and Some(…) when present; lists in brackets, maps in braces with their keys
// sorted. An enumeration value prints its name in capitalised words with the enumeration's own
// name taken off the front (QUOTE_SRC_NSDQ of QuoteSrc as Nsdq, TPL_ST as TplSt,
// ARTICLE_TYPE_UNSET of ArticleType as Unset); a number the schema does not list prints as the
// number.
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
