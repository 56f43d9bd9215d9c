// Content encodings the HTTP test server applies to response bodies.
#pragma once

#include <string>
#include <string_view>

namespace mc::testing {

enum class Encoding {
  identity,
  gzip,     // RFC 1952
  deflate,  // HTTP "deflate": the zlib format of RFC 1950
  br,       // RFC 7932
};

// The "content-encoding" token of `encoding` ("" for identity).
std::string_view encoding_token(Encoding encoding);

// `body` compressed in `encoding`. Deterministic: the same input gives the same bytes.
std::string encode_body(Encoding encoding, std::string_view body);

}  // namespace mc::testing
