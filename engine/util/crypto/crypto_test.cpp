#include "engine/util/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/config/build_settings.h"
#include "engine/runtime/fault.h"
#include "engine/util/base64.h"
#include "engine/util/hex.h"
#include "engine/util/crypto/digest.h"

namespace engine::util::crypto {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<std::string> base64_decode(std::string_view text) {
  auto bytes = util::base64_decode(text);
  if (!bytes) return std::nullopt;
  return as_text(*bytes);
}

std::string hex_bytes(std::string_view hex) { return as_text(util::hex_decode(hex).value()); }

using util::base64_encode;

// Vectors made once with the openssl command-line tool:
//   K=$(printf '0123456789abcdef0123456789abcdef' | xxd -p -c 64); IV=$(printf 'fedcba9876543210' | xxd -p)
//   printf '<plaintext>' | openssl enc -aes-256-cbc -K $K -iv $IV -base64 -A
constexpr std::string_view test_key = "0123456789abcdef0123456789abcdef";
constexpr std::string_view test_iv = "fedcba9876543210";

TEST(Digest, KnownVectors) {
  // printf 'abc' | openssl md5 ; printf 'abc' | openssl sha256 ; printf '' | openssl md5
  EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string_view("\0", 1)).size(), 64u);
}

TEST(AesCbc, EncryptMatchesOpensslVectors) {
  struct Case {
    std::string_view plaintext, base64;
  };
  const Case cases[] = {
      {"hello, marketcore", "F1UrjNcS47ys5vjazXiZWbn25kuLEUmZUAWD82by29M="},
      {"", "BJiXSBVu/WANms7iJn3Mww=="},                                      // one padding block
      {"0123456789abcdef", "9E7Ti56IJCxF5VJXx8nSST3ybvJT3meXJ3GJaofiI4I="},  // a whole extra block
      {"价格", "kKWVeWWrueiCRMi1WOhPYw=="},
  };
  auto params = new_cbc_cipher(test_key, test_iv);
  for (const auto& c : cases) {
    EXPECT_EQ(aes_cbc_encrypt_base64(params, c.plaintext), c.base64) << c.plaintext;
    EXPECT_EQ(aes_cbc_decrypt_base64(params, c.base64), c.plaintext) << c.plaintext;
  }
  EXPECT_EQ(aes_cbc_encrypt_base64(params, "").size(), 24u);
  EXPECT_EQ(aes_cbc_encrypt_base64(params, "0123456789abcdef").size(), 44u);
}

TEST(AesCbc, DecryptGivesEmptyTextForEveryFailure) {
  auto params = new_cbc_cipher(test_key, test_iv);
  const std::string good = "F1UrjNcS47ys5vjazXiZWbn25kuLEUmZUAWD82by29M=";
  auto other = new_cbc_cipher("ffffffffffffffffffffffffffffffff", test_iv);
  const std::string cases[] = {
      "not base64!",
      "F1UrjNcS47ys5vjazXiZWbn25kuLEUmZUAWD82by29M",  // padding left off
      base64_encode(std::string(15, 'x')),           // not a whole block
      base64_encode(std::string(32, '\0')).substr(0, 20),
      "",
      aes_cbc_encrypt_base64(other, "made under another key"),
  };
  for (const auto& text : cases) EXPECT_EQ(aes_cbc_decrypt_base64(params, text), "") << text;
  EXPECT_EQ(aes_cbc_decrypt_base64(params, good), "hello, marketcore");
  // Plaintext that is not UTF-8 is refused the same way.
  EXPECT_EQ(aes_cbc_decrypt_base64(params, aes_cbc_encrypt_base64(params, "\xff\xfe")), "");
}

TEST(AesCbc, CipherMaterialMustBeLongEnough) {
  EXPECT_THROW(new_cbc_cipher(test_key.substr(0, 31), test_iv), Fault);
  EXPECT_THROW(new_cbc_cipher(test_key, test_iv.substr(0, 15)), Fault);
  // Longer material is cut: only the first 32 and 16 bytes count.
  auto longer = new_cbc_cipher(std::string(test_key) + "extra", std::string(test_iv) + "extra");
  EXPECT_EQ(aes_cbc_encrypt_base64(longer, "hello, marketcore"), "F1UrjNcS47ys5vjazXiZWbn25kuLEUmZUAWD82by29M=");
}

TEST(Pbkdf2, MatchesOpensslVectors) {
  // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:password -kdfopt salt:salt -kdfopt iter:N PBKDF2
  EXPECT_EQ(hex_bytes("120FB6CFFCF8B32C43E7225256C4F837A86548C92CCC35480805987CB70BE17B"),
            pbkdf2_hmac_sha256("password", "salt", 1, 32));
  EXPECT_EQ(hex_bytes("0394A2EDE332C9A13EB82E9B24631604C31DF978B4E2F0FBD2C549944F9D79A5"),
            pbkdf2_hmac_sha256("password", "salt", 100000, 32));
}

TEST(KeyedBlob, ReadsABlobMadeWithOpenssl) {
  // SALT=000102030405060708090a0b0c0d0e0f BIV=101112131415161718191a1b1c1d1e1f
  // BK=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:test-blob-password \
  //        -kdfopt hexsalt:$SALT -kdfopt iter:100000 PBKDF2 | tr -d ':\n')
  // CT=$(printf '{"ak":"k","key":"v"}' | openssl enc -aes-256-cbc -K $BK -iv $BIV | xxd -p -c 1000)
  // echo -n ${SALT}${BIV}00${CT} | xxd -r -p | base64 -w0
  auto blob = base64_decode("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8A9VsjfTTIc0im5eKX07znx4U/Tqy2h8LlKWwwKfvQPuw=");
  ASSERT_TRUE(blob);
  EXPECT_EQ(decrypt_keyed_blob(*blob, "test-blob-password"), R"({"ak":"k","key":"v"})");
  EXPECT_EQ(decrypt_keyed_blob(*blob, "another password"), std::unexpected(KeyedBlobError::UnpadError));
}

TEST(KeyedBlob, MalformedBlobs) {
  struct Case {
    std::string blob;
    KeyedBlobError error;
  };
  auto with_version = [](std::size_t size, char version) {
    std::string b(size, '\x5a');
    b[32] = version;
    return b;
  };
  const Case cases[] = {
      {std::string(33, '\0'), KeyedBlobError::InvalidLength},
      {"", KeyedBlobError::InvalidLength},
      {with_version(34, 0), KeyedBlobError::UnpadError},  // one byte is no block
      {with_version(34, 1), KeyedBlobError::UnknownVersion},
      {with_version(49, 1), KeyedBlobError::UnknownVersion},
      {with_version(49, 0), KeyedBlobError::UnpadError},  // a block whose padding does not check out
  };
  for (const auto& c : cases) {
    auto got = decrypt_keyed_blob(c.blob, "pw");
    ASSERT_FALSE(got.has_value()) << c.blob.size();
    EXPECT_EQ(got.error(), c.error) << c.blob.size();
  }
  EXPECT_EQ(error_text(KeyedBlobError::InvalidLength), "Invalid Length");
  EXPECT_EQ(error_text(KeyedBlobError::UnknownVersion), "unknown version");
  EXPECT_EQ(error_text(KeyedBlobError::UnpadError), "Unpad Error");
}

TEST(KeyedBlob, RoundTripWithFreshSaltAndIv) {
  auto empty = encrypt_keyed_blob("");
  EXPECT_EQ(empty.size(), 68u);
  auto raw = base64_decode(empty);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 49u);
  EXPECT_EQ((*raw)[32], '\0');
  EXPECT_EQ(decrypt_keyed_blob(*raw, config::keyed_blob_password()), "");

  auto a = encrypt_keyed_blob("same text");
  auto b = encrypt_keyed_blob("same text");
  EXPECT_NE(a, b);
  for (const auto& text : {a, b}) EXPECT_EQ(decrypt_keyed_blob(*base64_decode(text), config::keyed_blob_password()), "same text");
}

TEST(StoreKey, IvComesFromTheReversedDigestTail) {
  EXPECT_EQ(reverse_text(md5_hex("abc"), 16), "27f71e82d7f3696d");
  auto expected = aes_cbc_encrypt_base64(new_cbc_cipher(config::store_cipher_key(), "27f71e82d7f3696d"), "value");
  EXPECT_EQ(encrypt_with_store_key("abc", "value"), expected);
  EXPECT_EQ(decrypt_with_store_key("abc", expected), "value");
  // Another entry key gives another ciphertext, and reading under it fails to the empty text.
  EXPECT_NE(encrypt_with_store_key("abd", "value"), expected);
  EXPECT_EQ(decrypt_with_store_key("abd", expected), "");
  EXPECT_EQ(decrypt_with_store_key("session:token", encrypt_with_store_key("session:token", "")), "");
}

TEST(ReverseText, CountsCharactersNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view reversed;
  };
  const Case cases[] = {
      {"abc", 2, "cb"}, {"abc", 10, "cba"}, {"abc", 0, ""},     {"", 5, ""},
      {"a价格", 2, "格价"}, {"a价格", 3, "格价a"}, {"x😀y", 2, "y😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(reverse_text(c.text, c.limit), c.reversed) << c.text << " " << c.limit;
  // Bytes that are not UTF-8 count one each and come through unchanged.
  EXPECT_EQ(reverse_text("a\xff\x80", 3), "\x80\xff" "a");
}

TEST(Crypto, ConcurrentUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto params = new_cbc_cipher(test_key, test_iv);
      for (int i = 0; i < 200; ++i) {
        auto text = std::to_string(t * 1000 + i);
        if (aes_cbc_decrypt_base64(params, aes_cbc_encrypt_base64(params, text)) != text) ++failures;
        if (md5_hex(text).size() != 32) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace engine::util::crypto
