#include "engine/api/request/key.h"

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/util/crypto/digest.h"

namespace engine::api::request {
namespace {

using app::AppKind;
using app::Env;

// The plain values that scripts/gen-api-key-settings.py enciphers into the test table.
app::ApiKeyPair expected(std::string_view kind, std::string_view env) {
  using util::crypto::sha256_hex;
  return {sha256_hex(std::string("api-key:") + std::string(kind) + ":" + std::string(env)).substr(0, 32),
          sha256_hex(std::string("api-secret:") + std::string(kind) + ":" + std::string(env))};
}

TEST(ApiKey, LooksUpTheBuildTable) {
  EXPECT_EQ(request::api_key_for(AppKind::Pro, Env::Prod), expected("pro", "prod"));
  EXPECT_EQ(request::api_key_for(AppKind::Pro, Env::Pre), expected("pro", "prod"));
  EXPECT_EQ(request::api_key_for(AppKind::Qrn, Env::Sit), expected("qrn", "sit"));
  EXPECT_EQ(request::api_key_for(AppKind::Qrn, Env::Canary), expected("qrn", "canary"));
}

TEST(ApiKey, UnknownKindGetsTheEmptyPairAndAWarning) {
  log::LogCapture capture;
  EXPECT_EQ(request::api_key_for(AppKind::Unknown, Env::Pre), app::ApiKeyPair{});
  EXPECT_TRUE(capture.contains("empty api key for unknown & prod"));
}

TEST(ApiKey, SecretsNeverReachTheLog) {
  log::LogCapture capture;
  auto pair = request::api_key_for(AppKind::Pro, Env::Sit);
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find(pair.app_secret), std::string::npos);
    EXPECT_EQ(e.message.find("amber"), std::string::npos);
  }
}

TEST(ApiKey, InstallsTheLookupHook) {
  install_api_key_lookup();
  EXPECT_EQ(app::api_key_for(AppKind::Pro, Env::Prod), expected("pro", "prod"));
}

}  // namespace
}  // namespace engine::api::request
