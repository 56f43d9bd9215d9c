/*
 * Hashes a byte string with one OpenSSL call and spells the result in hexadecimal; the two public
 * functions share one helper and differ only in the algorithm they pass to it.
 */
#include "engine/util/crypto/digest.h"

#include <openssl/evp.h>

#include "engine/runtime/fault.h"

namespace engine::util::crypto {
namespace {

std::string hex_digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, md, nullptr) != 1) fault("digest should succeed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (unsigned i = 0; i < size; ++i) {
    // Byte 0x3f gives '3' here, then 'f' from the low nibble.
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view bytes) { return hex_digest(EVP_md5(), bytes); }

std::string sha256_hex(std::string_view bytes) { return hex_digest(EVP_sha256(), bytes); }

}  // namespace engine::util::crypto
