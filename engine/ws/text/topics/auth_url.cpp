/*
 * Turns a WebSocket URL into one that carries a freshly fetched token. The URL is checked first,
 * then a token is requested over HTTP, read from the answer and added to the query, and the result
 * is parsed again before it is returned. A failing step ends the chain with its error, and no
 * token is kept between calls.
 */
#include "engine/ws/text/topics/auth_url.h"

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/http/client.h"
#include "engine/api/http/error.h"

namespace engine::ws::text::topics {

namespace http = api::http;

namespace {

http::ApiError invalid_url_error() { return http::ApiError::other(http::ErrorCode::General, "invalid text ws url"); }

}  // namespace

std::expected<Otp, std::string> read_otp(const util::json::Value& data) { return util::json::read_secret_value<Otp>(data); }

http::Result<http::Url> url_with_token(std::string_view url, std::string_view token) {
  auto parsed = http::Url::parse(url);
  if (!parsed) return std::unexpected(invalid_url_error());
  // The normalised text: the first "?" starts the query, the first "#" the fragment.
  const std::string& text = parsed->text();
  // The fragment is cut off and put back last, since text after "#" would not belong to the query.
  const auto fragment_at = parsed->has_fragment() ? text.find('#') : std::string::npos;
  std::string head = text.substr(0, fragment_at);
  const std::string fragment = fragment_at == std::string::npos ? std::string() : text.substr(fragment_at);
  // An empty query may or may not keep its "?" in the normalised text.
  if (head.find('?') == std::string::npos)
    head += '?';
  else if (head.back() != '?')
    head += '&';
  // By now `/ws` has become `/ws?` and `/ws?x=1` has become `/ws?x=1&`.
  head += "token=";
  http::append_form_urlencoded(head, token);
  head += fragment;
  auto with_token = http::Url::parse(head);
  if (!with_token) return std::unexpected(invalid_url_error());
  return std::move(*with_token);
}

http::AsyncResult<http::Url> text_auth_url(std::string url) {
  // Refused before a token is spent on it.
  if (!http::Url::parse(url)) co_return std::unexpected(invalid_url_error());
  // Looked up at each call, so a newly installed client serves the next token; the local pointer
  // keeps this one alive across the wait.
  http::HttpClientPtr client = http::global_http_client();
  auto answer = co_await http::http_get(*client, std::string(otp_path), util::json::Value(), http::default_request_options());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto otp = read_otp(answer->data);
  if (!otp)
    co_return std::unexpected(
        http::ApiError::other(http::ErrorCode::Unmarshal, fmt::format("fail to unmarshal json response: {}", otp.error())));
  co_return url_with_token(url, otp->otp);
}

connection::UrlSource text_auth_url_source(std::string url) {
  auto shared = std::make_shared<const std::string>(std::move(url));
  // The text is copied into the coroutine's own parameter, so a running fetch does not depend on
  // this lambda.
  return [shared]() -> http::AsyncResult<http::Url> { return text_auth_url(*shared); };
}

}  // namespace engine::ws::text::topics
