// AES-256-CBC helpers (PKCS#7 padding), PBKDF2-HMAC-SHA256 and the keyed blob. Stateless; every
// function may run on any thread. Byte strings are held in std::string / std::string_view.
//
// Base64 here is the standard alphabet with "=" padding; decoding accepts only correctly padded
// input.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace engine::util::crypto {

// The key and IV of one AES-256-CBC operation. The 48 bytes are copied out of the caller's
// material, so the parameters never outlive what they point at.
class CipherParams {
 public:
  static constexpr std::size_t key_size = 32;
  static constexpr std::size_t iv_size = 16;
  const unsigned char* key() const noexcept { return key_.data(); }
  const unsigned char* iv() const noexcept { return iv_.data(); }

 private:
  friend CipherParams new_cbc_cipher(std::string_view key_material, std::string_view iv_material);
  CipherParams() = default;
  std::array<unsigned char, key_size> key_{};
  std::array<unsigned char, iv_size> iv_{};
};

// The first 32 bytes of the key material and the first 16 of the IV material. Shorter material is
// a fault. As a rule callers pass the 32 ASCII characters of an MD5 hex digest.
CipherParams new_cbc_cipher(std::string_view key_material, std::string_view iv_material);

// Raw forms: ciphertext bytes out; decryption gives nothing for input that is empty, not a multiple
// of 16 bytes, or whose padding does not check out.
std::string aes_cbc_encrypt(const CipherParams& params, std::string_view plaintext);
std::optional<std::string> aes_cbc_decrypt(const CipherParams& params, std::string_view ciphertext);

// Base64 of the ciphertext. Cannot fail; empty plaintext gives one padding block.
std::string aes_cbc_encrypt_base64(const CipherParams& params, std::string_view plaintext);

// The plaintext of Base64 ciphertext. Undecodable Base64, a bad length, bad padding (a wrong key or
// IV, as a rule) and a plaintext that is not valid UTF-8 all give the empty text, never an error.
std::string aes_cbc_decrypt_base64(const CipherParams& params, std::string_view base64_text);

// PBKDF2 with HMAC-SHA256 (RFC 8018).
std::string pbkdf2_hmac_sha256(std::string_view password, std::string_view salt, unsigned iterations,
                               std::size_t length);

// Keyed blob: salt (16) | IV (16) | version 0 (1) | AES-256-CBC ciphertext, the key being PBKDF2 of
// the password and the salt, 100000 iterations, 32 bytes.
inline constexpr unsigned keyed_blob_iterations = 100000;

enum class KeyedBlobError { InvalidLength, UnknownVersion, UnpadError };
// "Invalid Length", "unknown version", "Unpad Error".
std::string_view error_text(KeyedBlobError error) noexcept;

// Base64 of a fresh blob of `plaintext` under the build's keyed-blob password; a new random salt
// and IV every time.
std::string encrypt_keyed_blob(std::string_view plaintext);
// The same under a given password.
std::string encrypt_keyed_blob_with(std::string_view plaintext, std::string_view password);

// The plaintext bytes of a raw blob (callers holding Base64 decode it first).
std::expected<std::string, KeyedBlobError> decrypt_keyed_blob(std::string_view blob, std::string_view password);

// Session-store values: the build's store cipher key, and the IV `reverse_text(md5_hex(iv_text), 16)`,
// so a value reads back only under the entry key it was written with.
std::string encrypt_with_store_key(std::string_view iv_text, std::string_view plaintext);
std::string decrypt_with_store_key(std::string_view iv_text, std::string_view base64_text);

// At most `limit` characters (Unicode scalar values) of `text`, taken from its end in reversed
// order. Bytes that are not valid UTF-8 count as one character each.
std::string reverse_text(std::string_view text, std::size_t limit);

}  // namespace engine::util::crypto
