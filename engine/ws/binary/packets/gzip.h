// Inflating a gzip body (RFC 1952): one member whose trailer checksum and length must match. The
// inflated size is capped by the caller, never taken from the trailer; a stream that would grow
// past the cap fails like a corrupt one.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace engine::ws::binary::packets {

// The cap of the receive path: the build setting "binary_gzip_inflate_limit" (bytes), else 64 MiB.
std::size_t gzip_inflate_limit();

// Errors: "invalid gzip header", "corrupt deflate stream", "gzip checksum mismatch",
// "gzip stream truncated", "inflated body exceeds {limit} bytes".
std::expected<std::string, std::string> inflate_gzip(std::string_view compressed, std::size_t limit);

}  // namespace engine::ws::binary::packets
