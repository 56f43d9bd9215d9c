/*
 * Checks the test authority against OpenSSL itself. Each leaf in the table goes through the chain,
 * date and name checks a verifying client makes, and the exact error code is compared, so it must
 * fail for the intended reason. The other tests compare the PEM, DER and digest views of one
 * certificate and check the CA file that clients load.
 */
#include "testing/test_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace mc::testing {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_pem(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so the string has to live until
  // BIO_free. Text that does not parse gives an empty pointer.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// What a verifying TLS client would decide about `leaf` for `host`, trusting only `ca`.
int verify(const TestCa& ca, const CertifiedKey& leaf, const char* host) {
  X509Ptr root = parse_pem(ca.cert_pem());
  X509Ptr cert = parse_pem(leaf.cert_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  // Store and leaf are only borrowed, hence the context is freed first below. The last argument
  // supplies no intermediates, so the root must have signed the leaf directly.
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (std::string_view(host).find_first_not_of("0123456789.") == std::string_view::npos)
    X509_VERIFY_PARAM_set1_ip_asc(param, host);
  else
    X509_VERIFY_PARAM_set1_host(param, host, 0);
  // With no verify callback set, checking ends at the first error, and that is the code returned.
  int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return rc;
}

TEST(TestCa, LeavesVerifyOnlyWhereTheyShould) {
  const TestCa& ca = shared_test_ca();
  TestCa other;
  struct Case {
    const char* name;
    // A reference, because a TestCa cannot be copied; `ca` and `other` outlive the table.
    const TestCa& trusted;
    CertifiedKey leaf;
    const char* host;
    int expected;
  } cases[] = {
      {"default for localhost", ca, ca.issue(), "localhost", X509_V_OK},
      {"default for 127.0.0.1", ca, ca.issue(), "127.0.0.1", X509_V_OK},
      {"default for another name", ca, ca.issue(), "example.com", X509_V_ERR_HOSTNAME_MISMATCH},
      {"wrong name", ca, ca.issue(CertOptions::wrong_name()), "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {"wrong name by address", ca, ca.issue(CertOptions::wrong_name()), "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"expired", ca, ca.issue(CertOptions::expired()), "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid", ca, ca.issue(CertOptions::not_yet_valid()), "localhost", X509_V_ERR_CERT_NOT_YET_VALID},
      {"other authority", ca, other.issue(), "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"other authority trusted", other, other.issue(), "localhost", X509_V_OK},
      {"shared leaf", ca, shared_leaf(), "localhost", X509_V_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.trusted, c.leaf, c.host), c.expected);
  }
}

TEST(TestCa, DerAndDigestsDescribeTheSameCertificate) {
  CertifiedKey leaf = shared_test_ca().issue();
  auto der = leaf.cert_der();
  const unsigned char* cursor = der.data();
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets `cursor`.
  X509Ptr from_der(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  ASSERT_TRUE(from_der);
  EXPECT_EQ(X509_cmp(from_der.get(), parse_pem(leaf.cert_pem).get()), 0);

  auto digest = leaf.cert_sha256();
  EXPECT_EQ(leaf.cert_sha256_hex(), to_hex(digest.data(), digest.size()));
  EXPECT_EQ(leaf.cert_sha256_hex().size(), 64u);
  EXPECT_EQ(leaf.cert_md5_hex().size(), 32u);
  // A digest known independently of this code, so hashing is not checked only against itself.
  auto abc = sha256("abc", 3);
  EXPECT_EQ(to_hex(abc.data(), abc.size()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A new leaf has its own key and serial, so every digest differs.
  CertifiedKey next = shared_test_ca().issue();
  EXPECT_NE(next.cert_sha256_hex(), leaf.cert_sha256_hex());
  EXPECT_NE(next.cert_md5_hex(), leaf.cert_md5_hex());
  EXPECT_NE(next.spki_der(), leaf.spki_der());
}

TEST(TestCa, WritesItsCertificateForClientsToTrust) {
  std::filesystem::path kept;
  {
    TempDir dir;
    auto path = shared_test_ca().write_cert_pem(dir.path());
    EXPECT_EQ(path, dir / "test-ca.pem");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), shared_test_ca().cert_pem());
    // Copied out so that the path can still be tested after `dir` has gone.
    kept = dir.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace mc::testing
