// Test-only certificate authority. Everything is made in memory with OpenSSL at run time, so no
// key or certificate is ever checked in, and each test can make the deliberately bad certificates
// it needs (wrong name, expired, not yet valid, signed by another authority).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace mc::testing {

// What a leaf certificate says about itself. The defaults make a server certificate that a
// verifying client accepts for "localhost" and for 127.0.0.1.
struct CertOptions {
  std::string common_name = "localhost";
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
  // Validity window, relative to the moment the certificate is made.
  std::chrono::seconds valid_from{-std::chrono::hours(1)};
  std::chrono::seconds valid_until{std::chrono::hours(24 * 30)};

  // Names only "wrong.invalid": a client that checks host names rejects it for localhost and
  // for 127.0.0.1.
  static CertOptions wrong_name();
  // Expired yesterday.
  static CertOptions expired();
  // Valid from tomorrow.
  static CertOptions not_yet_valid();
};

// A certificate with its private key. Copyable value; the texts are PEM.
struct CertifiedKey {
  std::string cert_pem;
  std::string key_pem;

  // The certificate's DER bytes (what a pin table compares byte for byte).
  std::vector<std::uint8_t> cert_der() const;
  // The DER bytes of the certificate's SubjectPublicKeyInfo.
  std::vector<std::uint8_t> spki_der() const;
  std::array<std::uint8_t, 32> cert_sha256() const;
  // Lower-case hexadecimal digests of the certificate's DER bytes.
  std::string cert_sha256_hex() const;
  std::string cert_md5_hex() const;
};

// A self-signed CA (EC P-256 keys, SHA-256 signatures). Two TestCa objects are independent
// authorities with distinct names: a leaf of one does not verify against the other.
class TestCa {
 public:
  // An empty name becomes "marketcore test CA <n>", unique within the process.
  explicit TestCa(std::string common_name = {});
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  const std::string& cert_pem() const;
  const std::string& key_pem() const;
  CertifiedKey certified_key() const;

  // A new leaf signed by this CA (fresh key, random serial). Thread-safe.
  CertifiedKey issue(const CertOptions& options = {}) const;

  // Writes the CA certificate as PEM to `dir`/`file_name` and returns the full path; tests hand
  // it to a client as its trust store (a setting or SSL_CERT_FILE).
  std::filesystem::path write_cert_pem(const std::filesystem::path& dir,
                                       const std::string& file_name = "test-ca.pem") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One CA and one default leaf per test program, made on first use: most tests only need "a
// server that a client trusts through the test CA" and need not pay for key generation each time.
const TestCa& shared_test_ca();
const CertifiedKey& shared_leaf();

// Lower-case hexadecimal digests, for tests that build pins by hand.
std::array<std::uint8_t, 32> sha256(const void* data, std::size_t size);
std::string to_hex(const std::uint8_t* data, std::size_t size);

}  // namespace mc::testing
