// Hexadecimal digests: each byte as two lower-case hexadecimal digits, high nibble first.
#pragma once

#include <string>
#include <string_view>

namespace engine::util::crypto {

// MD5 (RFC 1321): 32 characters.
std::string md5_hex(std::string_view bytes);

// SHA-256 (FIPS 180-4): 64 characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace engine::util::crypto
