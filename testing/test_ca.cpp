/*
 * Builds a throwaway P-256 certificate authority and the server certificates it signs, using
 * OpenSSL in memory. Both kinds start in start_cert, then get an issuer, extensions and, last, a
 * signature, which covers everything set before it. Keys and certificates leave as PEM text, and
 * the CertifiedKey methods parse that text again for DER bytes and digests. Failed OpenSSL calls
 * end in fail(), which throws with the library's own error text. The shared CA and leaf are made
 * on first use and reused across the program.
 */
#include "testing/test_ca.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace mc::testing {
namespace {

// Test support fails loudly: a broken certificate setup must stop the test, not skew it.
[[noreturn]] void fail(const char* what) {
  char detail[256] = "";
  // Takes the oldest queued error, usually the root cause; clearing the rest keeps them out of a
  // later, unrelated message.
  ERR_error_string_n(ERR_get_error(), detail, sizeof detail);
  ERR_clear_error();
  throw std::runtime_error(std::string("test CA: ") + what + ": " + detail);
}

// The free function is part of the type, so the deleter holds no state and each alias below is
// tied to the matching OpenSSL release call.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

PkeyPtr make_key() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation");
  return key;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text must be copied before the caller's BioPtr
  // frees it.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("certificate to PEM");
  return bio_text(bio.get());
}

std::string key_to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("key to PEM");
  return bio_text(bio.get());
}

X509Ptr cert_from_pem(const std::string& pem) {
  // This BIO reads straight from pem's memory without copying, so `pem` has to outlive it. A
  // failed allocation gives a null cert and ends in the same fail() as bad PEM.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) fail("certificate from PEM");
  return cert;
}

void add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  // The first -1 makes OpenSSL measure the value up to its NUL; the last two arguments append it
  // as a new entry, which keeps O before CN.
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                 0) != 1)
    fail("subject name");
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Values such as "hash" and "keyid:always" are computed from the subject and issuer
  // certificates, so both must be in the context. A self-signed CA passes itself for both.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` still owns its object and frees it on return.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("certificate extension");
}

// The fields every certificate shares: version 3, a random positive 63-bit serial, the validity
// window, the subject and the public key.
X509Ptr start_cert(EVP_PKEY* key, const std::string& common_name, std::chrono::seconds from,
                   std::chrono::seconds until) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("certificate");
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    fail("serial number");
  // Both bounds are offsets in seconds from this one reading, so the window is exactly until -
  // from long. Negative offsets lie in the past: -24 h is -86400.
  std::time_t now = std::time(nullptr);
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, static_cast<long>(from.count()), &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(until.count()), &now))
    fail("validity");
  X509_NAME* subject = X509_get_subject_name(cert.get());
  add_name_entry(subject, "O", "marketcore tests");
  add_name_entry(subject, "CN", common_name);
  if (X509_set_pubkey(cert.get(), key) != 1) fail("public key");
  return cert;
}

// Has to come after every other change to the certificate, since a later edit would invalidate the
// signature. X509_sign returns the signature's size, so success is any positive value rather than
// 1.
void sign(X509* cert, EVP_PKEY* issuer_key) {
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) fail("signature");
}

std::vector<std::uint8_t> der_of(const std::string& cert_pem) {
  X509Ptr cert = cert_from_pem(cert_pem);
  // A null pointer makes i2d_X509 allocate the buffer itself; it is copied into the vector and
  // then released with OPENSSL_free.
  unsigned char* out = nullptr;
  int size = i2d_X509(cert.get(), &out);
  if (size <= 0) fail("certificate to DER");
  std::vector<std::uint8_t> der(out, out + size);
  OPENSSL_free(out);
  return der;
}

std::string digest_hex(const EVP_MD* md, const std::vector<std::uint8_t>& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr) != 1) fail("digest");
  // `size` is the digest's real length, not the buffer's: 16 bytes for MD5 give 32 hex digits, and
  // 32 for SHA-256 give 64.
  return to_hex(out, size);
}

}  // namespace

CertOptions CertOptions::wrong_name() {
  CertOptions options;
  options.common_name = "wrong.invalid";
  options.dns_names = {"wrong.invalid"};
  // The default addresses are cleared too, otherwise a client that connects by IP could still find
  // a match. The validity window stays at its default, so the name is the only thing wrong.
  options.ip_addresses = {};
  return options;
}

CertOptions CertOptions::expired() {
  CertOptions options;
  // The window opened 48 hours ago and closed 24 hours ago, so a day of clock difference separates
  // it from being valid.
  options.valid_from = -std::chrono::hours(48);
  options.valid_until = -std::chrono::hours(24);
  return options;
}

CertOptions CertOptions::not_yet_valid() {
  CertOptions options;
  options.valid_from = std::chrono::hours(24);
  options.valid_until = std::chrono::hours(48);
  return options;
}

std::vector<std::uint8_t> CertifiedKey::cert_der() const { return der_of(cert_pem); }

std::vector<std::uint8_t> CertifiedKey::spki_der() const {
  X509Ptr cert = cert_from_pem(cert_pem);
  unsigned char* out = nullptr;
  // Encodes only the SubjectPublicKeyInfo, so two certificates for the same key give the same
  // bytes here but different cert_der(). The inner pointer belongs to `cert` and is not freed
  // separately.
  int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &out);
  if (size <= 0) fail("public key to DER");
  std::vector<std::uint8_t> der(out, out + size);
  OPENSSL_free(out);
  return der;
}

std::array<std::uint8_t, 32> CertifiedKey::cert_sha256() const {
  auto der = cert_der();
  return sha256(der.data(), der.size());
}

std::string CertifiedKey::cert_sha256_hex() const { return digest_hex(EVP_sha256(), cert_der()); }
std::string CertifiedKey::cert_md5_hex() const { return digest_hex(EVP_md5(), cert_der()); }

// The parsed key and certificate are kept for signing leaves, and the PEM strings are rendered
// once so the accessors can return references to them.
struct TestCa::Impl {
  PkeyPtr key;
  X509Ptr cert;
  std::string cert_pem;
  std::string key_pem;
};

TestCa::TestCa(std::string common_name) : impl_(std::make_unique<Impl>()) {
  // Atomic, so CAs made on several threads still get different default names, such as "marketcore
  // test CA 1" and "marketcore test CA 2". A name given by the caller does not advance the count.
  static std::atomic<int> made{0};
  if (common_name.empty()) common_name = "marketcore test CA " + std::to_string(++made);
  impl_->key = make_key();
  // Valid from a day ago until 365 days ahead, so a clock that runs slightly behind still accepts
  // the CA.
  impl_->cert = start_cert(impl_->key.get(), common_name, -std::chrono::hours(24),
                           std::chrono::hours(24 * 365));
  X509* cert = impl_->cert.get();
  // Issuer equal to subject is what marks the certificate as self-issued; it is then signed with
  // its own key below.
  if (X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1) fail("issuer");
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The hash is taken over the public key, which start_cert has already set. Leaves need this
  // extension on the CA, because their authority key identifier is copied from it.
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  sign(cert, impl_->key.get());
  impl_->cert_pem = cert_to_pem(cert);
  impl_->key_pem = key_to_pem(impl_->key.get());
}

// Defaulted here because Impl is complete only in this file, and unique_ptr needs the full type to
// delete it. A moved-from TestCa has a null impl_, so it may only be destroyed or assigned to.
TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

const std::string& TestCa::cert_pem() const { return impl_->cert_pem; }
const std::string& TestCa::key_pem() const { return impl_->key_pem; }
CertifiedKey TestCa::certified_key() const { return {impl_->cert_pem, impl_->key_pem}; }

CertifiedKey TestCa::issue(const CertOptions& options) const {
  // Each call makes a new key, so two leaves with equal options still differ in key and serial
  // number.
  PkeyPtr key = make_key();
  X509Ptr leaf = start_cert(key.get(), options.common_name, options.valid_from, options.valid_until);
  if (X509_set_issuer_name(leaf.get(), X509_get_subject_name(impl_->cert.get())) != 1)
    fail("issuer");
  add_extension(leaf.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(leaf.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(leaf.get(), impl_->cert.get(), NID_subject_key_identifier, "hash");
  add_extension(leaf.get(), impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string alt_names;
  // Builds OpenSSL's comma-separated list, with the comma added once the text is non-empty: names
  // "a.test" and "b.test" give "DNS:a.test,DNS:b.test". With no names or addresses the extension
  // is left out.
  for (const auto& dns : options.dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : options.ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  if (!alt_names.empty()) add_extension(leaf.get(), impl_->cert.get(), NID_subject_alt_name, alt_names);
  sign(leaf.get(), impl_->key.get());
  return {cert_to_pem(leaf.get()), key_to_pem(key.get())};
}

std::filesystem::path TestCa::write_cert_pem(const std::filesystem::path& dir,
                                             const std::string& file_name) const {
  std::filesystem::path path = dir / file_name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << impl_->cert_pem;
  // Closing flushes the buffer, so the check below also catches a write that fails only at that
  // point, as well as a file that never opened.
  out.close();
  if (!out) throw std::runtime_error("test CA: cannot write " + path.string());
  return path;
}

const TestCa& shared_test_ca() {
  // A function-local static is built once, on the first call, even when several threads arrive
  // together. If the constructor throws, the next call tries again.
  static const TestCa ca;
  return ca;
}

const CertifiedKey& shared_leaf() {
  // Initialising this builds the shared CA first if needed, so callers need no set-up order.
  static const CertifiedKey leaf = shared_test_ca().issue();
  return leaf;
}

std::array<std::uint8_t, 32> sha256(const void* data, std::size_t size) {
  std::array<std::uint8_t, 32> out{};
  unsigned int written = 0;
  // SHA-256 writes exactly 32 bytes, which is the size of `out`. A size of zero is valid and gives
  // the digest of empty input.
  if (EVP_Digest(data, size, out.data(), &written, EVP_sha256(), nullptr) != 1) fail("digest");
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first, so the byte 0xA7 becomes "a7"; each byte gives exactly two digits,
    // including leading zeros.
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 0x0f]);
  }
  return text;
}

}  // namespace mc::testing
