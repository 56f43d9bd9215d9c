/*
 * Builds the text socket's URL source through a process-wide factory, or through the plain source
 * when none is installed.
 */
#include "engine/ws/text/url_source.h"

#include <fmt/format.h>

#include "engine/runtime/guarded.h"

namespace engine::ws::text {
namespace {

runtime::Guarded<TextUrlSourceFactory>& installed_factory() {
  static runtime::Guarded<TextUrlSourceFactory> factory;
  return factory;
}

}  // namespace

api::http::ApiError invalid_text_url_error(std::string_view reason) {
  return api::http::ApiError::other(api::http::ErrorCode::General, fmt::format("invalid text ws url: {}", reason));
}

void set_text_url_source_factory(TextUrlSourceFactory factory) {
  *installed_factory().lock() = std::move(factory);
}

connection::UrlSource text_url_source(std::string text_url) {
  // Copied out under the lock, which ends with this statement, so the factory runs unlocked and
  // may itself replace the installed one.
  TextUrlSourceFactory factory = *installed_factory().lock();
  if (factory) return factory(std::move(text_url));
  return plain_text_url_source(std::move(text_url));
}

connection::UrlSource plain_text_url_source(std::string text_url) {
  return [text_url = std::move(text_url)]() -> api::http::AsyncResult<api::http::Url> {
    // Parsed on each call of the source, so a bad URL is reported when a connection opens, not
    // when the source is made.
    auto url = api::http::Url::parse(text_url);
    if (!url) co_return std::unexpected(invalid_text_url_error(url.error()));
    co_return std::move(*url);
  };
}

}  // namespace engine::ws::text
