// The text socket's one-time token: before each connection attempt the text connection asks
// `text_auth_url` for the URL to open; it fetches a fresh token ("/v2/websocket/otp" through the
// shared HTTP client current at the call) and returns the URL with the query pair "token" added.
//
//   open_websocket(text_connection, text_auth_url_source("wss://push.example.test/ws?x=1"));
//
// The token is a credential: the URL carrying it goes only to the connect, is kept in no state,
// and no log line of this module shows it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/api/http/result.h"
#include "engine/api/http/url.h"
#include "engine/util/json/record.h"
#include "engine/util/json/value.h"
#include "engine/ws/connection/connection.h"

namespace engine::ws::text::topics {

inline constexpr std::string_view otp_path = "/v2/websocket/otp";

// The data of the token answer: {"otp": text} (other keys ignored) or ["text"].
struct Otp {
  std::string otp;
};

constexpr auto json_record(const Otp*) {
  using namespace engine::util::json;
  return record<Otp>("Otp", field("otp", &Otp::otp));
}

// The answer's data as `Otp`; the error is the reader's message, naming a value it found by its
// kind only (the token is a credential, whatever its type).
std::expected<Otp, std::string> read_otp(const util::json::Value& data);

// `url` with "token=<form-encoded token>" after the query it has ("&" before it unless the query
// is empty; a fragment stays last). A URL that does not parse is "other" 40000
// "invalid text ws url".
api::http::Result<api::http::Url> url_with_token(std::string_view url, std::string_view token);

// Fetches a token and gives the URL to open, or the error: the GET's own error unchanged (the
// supervisor stops reconnecting on an HTTP 401), 40003 "fail to unmarshal json response: {}"
// for data that is no `Otp`, or "invalid text ws url".
api::http::AsyncResult<api::http::Url> text_auth_url(std::string url);

// The URL source of the text connection: `text_auth_url` of its own copy of `url` at every call.
connection::UrlSource text_auth_url_source(std::string url);

}  // namespace engine::ws::text::topics
