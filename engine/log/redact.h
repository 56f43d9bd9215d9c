// What a log line may show of a URL or of a key built from one: never its query or fragment (they
// carry tokens), never the user and password of its authority, and nothing after a line break (the
// request keys append a digest of credentials there). Every URL or URL-derived key that reaches a
// log line goes through `redact_url`.
#pragma once

#include <string>
#include <string_view>

namespace engine::log {

// "https://user:pw@h.test/v1/q?token=x#f" -> "https://h.test/v1/q"; text that is no URL is cut
// the same way (at "?", "#" or a line break).
std::string redact_url(std::string_view url);

}  // namespace engine::log
