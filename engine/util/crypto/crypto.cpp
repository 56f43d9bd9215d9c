/*
 * Builds text and blob encryption on two raw AES-256-CBC routines over OpenSSL. The public
 * functions differ in where key and IV come from: given material, a password with a random salt,
 * or the build's store key with an IV derived from text. Failures of OpenSSL itself end in
 * `fault`, while bad ciphertext comes back as nullopt, an error code or empty text, depending on
 * the layer. Each call makes its own cipher context, so calls share no cipher state.
 */
#include "engine/util/crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "engine/config/build_settings.h"
#include "engine/runtime/fault.h"
#include "engine/util/base64.h"
#include "engine/util/crypto/digest.h"

namespace engine::util::crypto {
namespace {

constexpr std::size_t block_size = 16;
constexpr std::size_t salt_size = 16;
// The version byte is the last of the header, at offset 32; ciphertext starts at 33.
constexpr std::size_t blob_header_size = salt_size + CipherParams::iv_size + 1;  // 33
constexpr unsigned char blob_version = 0;

// Frees the context on every way out, including the early return for bad padding.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fault("cipher context should be allocated");
  return ctx;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// `key` must point at 32 bytes and `iv` at 16: OpenSSL reads that many and is given no lengths to
// check.
std::string encrypt_raw(const unsigned char* key, const unsigned char* iv, std::string_view plaintext) {
  auto ctx = new_ctx();
  // Padding adds 1 to 16 bytes, so one spare block is enough: 17 bytes of plaintext become 32, and
  // 16 also become 32.
  std::string out(plaintext.size() + block_size, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes_of(out), &n1, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes_of(out) + n1, &n2) != 1)
    fault("aes encryption should succeed");
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

std::optional<std::string> decrypt_raw(const unsigned char* key, const unsigned char* iv, std::string_view ciphertext) {
  // Padding makes even an empty plaintext one block long, so empty ciphertext cannot be genuine.
  if (ciphertext.empty() || ciphertext.size() % block_size != 0) return std::nullopt;
  auto ctx = new_ctx();
  std::string out(ciphertext.size() + block_size, '\0');
  int n1 = 0, n2 = 0;
  // Setup does not depend on the ciphertext, so its failure is a fault; the later steps can fail
  // on bad input and give nullopt.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) fault("aes decryption should start");
  // Fails on bad padding: the last byte must be 1..16 and that many bytes must all equal it.
  if (EVP_DecryptUpdate(ctx.get(), bytes_of(out), &n1, bytes_of(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(out) + n1, &n2) != 1)
    return std::nullopt;
  // A block of pure padding leaves size 0: an empty string, which is distinct from nullopt.
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// Reads the lead byte for the number of continuation bytes `n`, then gathers the code point in
// `cp`. c3 a9 gives 3, then 3 * 64 + 0x29 = 0xe9. Empty text is valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      // Lead bytes c0 and c1 could only start overlong forms, and 80 to bf are continuation bytes,
      // so all of them fall through to the refusal.
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // `i + n` is the index of the last byte needed; a character cut off by the end of the text is
    // refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n + 1;
  }
  return true;
}

std::string blob_key(std::string_view password, std::string_view salt) {
  return pbkdf2_hmac_sha256(password, salt, keyed_blob_iterations, CipherParams::key_size);
}

// The IV depends only on `iv_text`, which lets decryption derive it again without storing it. The
// hex digest is ASCII, so 16 characters are exactly the 16 bytes `new_cbc_cipher` requires.
CipherParams store_cipher(std::string_view iv_text) {
  return new_cbc_cipher(config::store_cipher_key(), reverse_text(md5_hex(iv_text), CipherParams::iv_size));
}

}  // namespace

CipherParams new_cbc_cipher(std::string_view key_material, std::string_view iv_material) {
  if (key_material.size() < CipherParams::key_size || iv_material.size() < CipherParams::iv_size)
    fault("cipher key material should hold 32 bytes and iv material 16");
  CipherParams params;
  std::copy_n(bytes_of(key_material), CipherParams::key_size, params.key_.begin());
  std::copy_n(bytes_of(iv_material), CipherParams::iv_size, params.iv_.begin());
  return params;
}

std::string aes_cbc_encrypt(const CipherParams& params, std::string_view plaintext) {
  return encrypt_raw(params.key(), params.iv(), plaintext);
}

std::optional<std::string> aes_cbc_decrypt(const CipherParams& params, std::string_view ciphertext) {
  return decrypt_raw(params.key(), params.iv(), ciphertext);
}

std::string aes_cbc_encrypt_base64(const CipherParams& params, std::string_view plaintext) {
  return util::base64_encode(aes_cbc_encrypt(params, plaintext));
}

std::string aes_cbc_decrypt_base64(const CipherParams& params, std::string_view base64_text) {
  auto ciphertext = util::base64_decode(base64_text);
  if (!ciphertext) return {};
  auto plaintext = aes_cbc_decrypt(
      params, std::string_view(reinterpret_cast<const char*>(ciphertext->data()), ciphertext->size()));
  if (!plaintext || !is_valid_utf8(*plaintext)) return {};
  // The move is needed: `*plaintext` is an lvalue inside the optional and would otherwise be
  // copied.
  return std::move(*plaintext);
}

std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, unsigned iterations,
                               std::size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes_of(salt), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(length), bytes_of(out)) != 1)
    fault("pbkdf2 should succeed");
  return out;
}

std::string_view error_text(KeyedBlobError error) noexcept {
  switch (error) {
    case KeyedBlobError::InvalidLength: return "Invalid Length";
    case KeyedBlobError::UnknownVersion: return "unknown version";
    case KeyedBlobError::UnpadError: return "Unpad Error";
  }
  // Reached only by a value that is none of the enumerators.
  return "Unpad Error";
}

std::string encrypt_keyed_blob(std::string_view plaintext) {
  return encrypt_keyed_blob_with(plaintext, config::keyed_blob_password());
}

std::string encrypt_keyed_blob_with(std::string_view plaintext, std::string_view password) {
  // OpenSSL's generator keeps a DRBG per thread, seeded from the operating system.
  std::string blob(blob_header_size, '\0');
  // One call fills salt and IV together, as they lie side by side in the first 32 bytes.
  if (RAND_bytes(bytes_of(blob), static_cast<int>(salt_size + CipherParams::iv_size)) != 1)
    fault("random bytes should be available");
  blob[salt_size + CipherParams::iv_size] = static_cast<char>(blob_version);
  // A view into `blob`, valid only until `blob` grows. The append below evaluates `encrypt_raw` in
  // full first, so the IV is read in time; do not use `header` after it.
  const std::string_view header(blob);
  const auto key = blob_key(password, header.substr(0, salt_size));
  blob += encrypt_raw(bytes_of(key), bytes_of(header.substr(salt_size)), plaintext);
  return util::base64_encode(blob);
}

std::expected<std::string, KeyedBlobError> decrypt_keyed_blob(std::string_view blob, std::string_view password) {
  // At least one byte must follow the header, which also makes the version byte readable. These
  // cheap checks come before the 100000 iterations of key derivation. A 34-byte blob passes here
  // but ends in UnpadError, as one byte is no whole block.
  if (blob.size() < blob_header_size + 1) return std::unexpected(KeyedBlobError::InvalidLength);
  if (static_cast<unsigned char>(blob[salt_size + CipherParams::iv_size]) != blob_version)
    return std::unexpected(KeyedBlobError::UnknownVersion);
  const auto key = blob_key(password, blob.substr(0, salt_size));
  auto plaintext = decrypt_raw(bytes_of(key), bytes_of(blob.substr(salt_size)), blob.substr(blob_header_size));
  if (!plaintext) return std::unexpected(KeyedBlobError::UnpadError);
  return std::move(*plaintext);
}

std::string encrypt_with_store_key(std::string_view iv_text, std::string_view plaintext) {
  return aes_cbc_encrypt_base64(store_cipher(iv_text), plaintext);
}

std::string decrypt_with_store_key(std::string_view iv_text, std::string_view base64_text) {
  return aes_cbc_decrypt_base64(store_cipher(iv_text), base64_text);
}

// Walks backwards from `end`, appending one whole character per pass. For "a价格" with limit 2 it
// takes bytes 4 to 6, then 1 to 3, giving "格价".
std::string reverse_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t end = text.size();
  while (end > 0 && limit > 0) {
    // Step back over continuation bytes to the start of the character (at most three of them).
    std::size_t start = end - 1;
    std::size_t back = 0;
    while (start > 0 && back < 3 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start, ++back;
    auto piece = text.substr(start, end - start);
    // In "a\xff\x80" the step back from 80 stops at ff; the pair is invalid, so 80 is taken alone
    // and ff is left for the next pass.
    if (!is_valid_utf8(piece)) {
      start = end - 1;  // a stray byte counts as one character
      piece = text.substr(start, 1);
    }
    out.append(piece);
    end = start;
    --limit;
  }
  return out;
}

}  // namespace engine::util::crypto
