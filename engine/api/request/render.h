// Log renderings of requests, responses, JSON values and binary payloads, with secrets masked:
//
//   request   <METHOD>:<url> (headers: {"name": "value", …})[ (body: <body text>)]
//   response  <url>:<status> <reason phrase> (headers: {…})      (<unknown status code> if none)
//   JSON      indented by two spaces a level, "key": value, one element or member a line
//   payload   standard Base64 with padding
//
// Masked as "[[REDACTED]]", in requests and responses alike: the values of headers and query
// parameters whose name speaks of a credential (authorization, cookie, token, password, one-time
// password, secret, signature, session, key); in a JSON request body, the values of members whose
// name contains "token", "password", "session_id" or "sessionid" in any letter case, is "otp", or
// is named in the request's "x-encrypted" header. The user and password of a URL are left out. A
// body that is not JSON is shown as UTF-8 text (invalid sequences as U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/helper/tls/message.h"
#include "engine/util/json/redact.h"
#include "engine/util/json/value.h"

namespace engine::api::request {

// The member masking of JSON values lives with the JSON kit, shared by every log line.
using util::json::is_secret_field_name;
using util::json::redact_for_log;
using util::json::redacted;
// The names listed in an "x-encrypted" value (comma-separated, trimmed).
std::unordered_set<std::string> encrypted_field_names(std::string_view header_value);

std::string render_request(const helper::tls::Request& request);
std::string render_response(std::string_view url, std::uint16_t status,
                            const std::vector<std::pair<std::string, std::string>>& headers);
std::string render_json(const util::json::Value& value);
std::string render_payload(std::string_view bytes);

// The standard reason phrase of a status, or empty when it has none.
std::string_view reason_phrase(std::uint16_t status) noexcept;
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace engine::api::request
