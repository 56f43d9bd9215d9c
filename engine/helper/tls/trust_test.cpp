#include "engine/helper/tls/trust.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::helper::tls {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// Whether `store` verifies the leaf (its chain and dates; names are the transport's business).
bool verifies(X509_STORE* store, const mc::testing::CertifiedKey& leaf) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  if (!cert || !ctx || X509_STORE_CTX_init(ctx.get(), store, cert.get(), nullptr) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

// Writes `ca` to `path` through a new file moved over the old one, as a CA file is replaced.
void replace_file(const mc::testing::TestCa& ca, const std::filesystem::path& path) {
  const auto written = ca.write_cert_pem(path.parent_path(), path.filename().string() + ".new");
  std::filesystem::rename(written, path);
}

// Transports with the same trust share one store, which verifies as a store of their own would;
// other trust, or trust files changed since, get a store of their own.
TEST(SharedTrustStore, SharedPerTrustAndMadeAnewWhenItsFilesChange) {
  mc::testing::TempDir dir;
  const mc::testing::TestCa first("trust test CA one");
  const mc::testing::TestCa second("trust test CA two");
  const auto first_leaf = first.issue();
  const auto second_leaf = second.issue();
  const std::string first_file = first.write_cert_pem(dir.path(), "first.pem").string();
  const std::string second_file = second.write_cert_pem(dir.path(), "second.pem").string();

  StorePtr own(new_trust_store(first_file));
  StorePtr a(shared_trust_store(first_file));
  StorePtr b(shared_trust_store(first_file));
  ASSERT_TRUE(own && a && b);
  EXPECT_EQ(a.get(), b.get());
  for (X509_STORE* store : {own.get(), a.get()}) {
    EXPECT_TRUE(verifies(store, first_leaf));
    EXPECT_FALSE(verifies(store, second_leaf));
  }

  StorePtr other(shared_trust_store(second_file));
  StorePtr none(shared_trust_store(std::nullopt));
  ASSERT_TRUE(other && none);
  EXPECT_NE(other.get(), a.get());
  EXPECT_NE(none.get(), a.get());
  EXPECT_TRUE(verifies(other.get(), second_leaf));
  EXPECT_FALSE(verifies(other.get(), first_leaf));
  EXPECT_FALSE(verifies(none.get(), first_leaf));

  // The extra file now holds the second CA: the next caller gets a store made from it, and the
  // store taken before stays as it was.
  replace_file(second, first_file);
  StorePtr changed(shared_trust_store(first_file));
  ASSERT_TRUE(changed);
  EXPECT_NE(changed.get(), a.get());
  EXPECT_TRUE(verifies(changed.get(), second_leaf));
  EXPECT_FALSE(verifies(changed.get(), first_leaf));
  EXPECT_TRUE(verifies(a.get(), first_leaf));
  StorePtr again(shared_trust_store(first_file));
  EXPECT_EQ(again.get(), changed.get());

  // The default file as the environment names it counts as much as the extra one.
  {
    mc::testing::ScopedEnv env("SSL_CERT_FILE", second_file);
    StorePtr by_env(shared_trust_store(std::nullopt));
    ASSERT_TRUE(by_env);
    EXPECT_NE(by_env.get(), none.get());
    EXPECT_TRUE(verifies(by_env.get(), second_leaf));
  }
  StorePtr back(shared_trust_store(std::nullopt));
  ASSERT_TRUE(back);
  EXPECT_FALSE(verifies(back.get(), second_leaf));
}

}  // namespace
}  // namespace engine::helper::tls
