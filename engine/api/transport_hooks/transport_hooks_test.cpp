#include "engine/api/transport_hooks/transport_hooks.h"

#include <gtest/gtest.h>

#include "engine/helper/tls/transport.h"
#include "engine/integrations/http_crash_transport.h"
#include "engine/log/capture.h"
#include "testing/scoped_env.h"

namespace engine::api::transport_hooks {
namespace {

std::size_t count_of(const log::LogCapture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message == message && e.target == "engine::helper::tls";
  return n;
}

// The process-wide client is made once per process: this program makes it here and nowhere else.
TEST(TransportHooks, TheSharedAndTheCrashReportClientsDetectTheSystemProxies) {
  mc::testing::ScopedEnv request_method("REQUEST_METHOD", std::nullopt);
  mc::testing::ScopedEnv all_upper("ALL_PROXY", std::nullopt);
  mc::testing::ScopedEnv all_lower("all_proxy", std::nullopt);
  mc::testing::ScopedEnv http_upper("HTTP_PROXY", std::nullopt);
  mc::testing::ScopedEnv http_lower("http_proxy", std::nullopt);
  mc::testing::ScopedEnv https_lower("https_proxy", std::nullopt);
  mc::testing::ScopedEnv https_upper("HTTPS_PROXY", "http://user:s3cret@127.0.0.1:9");
  install_engine_transport_hooks();
  const std::string line = R"(detect system proxy: {"https": http://127.0.0.1:9})";

  log::LogCapture capture;
  auto shared = helper::tls::default_transport_client();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(helper::tls::default_transport_client(), shared);
  EXPECT_EQ(count_of(capture, line), 1u);

  capture.clear();
  integrations::HttpCrashTransportFactory factory;
  integrations::CrashEndpoint endpoint{"http", std::string(32, 'a'), "127.0.0.1", 9, "", "1"};
  EXPECT_NE(factory.make_transport(endpoint), nullptr);
  EXPECT_EQ(count_of(capture, line), 1u);
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace engine::api::transport_hooks
