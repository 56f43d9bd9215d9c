// The text socket's URL source: what the connection's supervisor asks for before each open. The
// real source fetches a one-time token and puts it into the URL's query; until it is plugged in
// (`set_text_url_source_factory`), the placeholder hands back the URL as given, adding nothing.
//
// Either way a URL that does not parse is refused with "invalid text ws url: " and the parser's
// reason. The URL may carry a credential: log it only without its query.
#pragma once

#include <functional>
#include <string>

#include "engine/ws/connection/connection.h"

namespace engine::ws::text {

// Makes the source of one text URL (as JavaScript gave it).
using TextUrlSourceFactory = std::function<connection::UrlSource(std::string text_url)>;

// Replaces the factory used from now on; an empty function restores the placeholder.
void set_text_url_source_factory(TextUrlSourceFactory factory);

// The source made by the current factory.
connection::UrlSource text_url_source(std::string text_url);

// The placeholder source: the URL unchanged, or the refusal.
connection::UrlSource plain_text_url_source(std::string text_url);

// The refusal of a text URL that does not parse: "other" 40000.
api::http::ApiError invalid_text_url_error(std::string_view reason);

}  // namespace engine::ws::text
