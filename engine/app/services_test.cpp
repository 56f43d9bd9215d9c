/*
 * Tests each hook it covers in both states, uninstalled and installed. The hooks outlive a single
 * test, so each test ends by installing null to bring the fallback back for the next one.
 */
#include "engine/app/services.h"

#include <gtest/gtest.h>

#include <vector>

namespace engine::app {
namespace {

// Hooks are plain function pointers, so the lambdas cannot capture and must record their calls in
// namespace-scope vectors.
std::vector<bool> portfolio_calls;
std::vector<BeaconConfig> beacon_calls;

TEST(Services, PortfolioFlagGivenBeforeTheHookIsHandedOver) {
  set_portfolio_config(false);
  set_portfolio_config(true);  // the latest value is what counts
  install_set_portfolio_config([](bool flag) { portfolio_calls.push_back(flag); });
  EXPECT_EQ(portfolio_calls, std::vector<bool>{true});
  set_portfolio_config(false);
  EXPECT_EQ(portfolio_calls, (std::vector<bool>{true, false}));
  install_set_portfolio_config(nullptr);
  // With no hook the flag is kept pending, so the recorder's count stays at 2.
  set_portfolio_config(true);
  EXPECT_EQ(portfolio_calls.size(), 2u);
  install_set_portfolio_config([](bool) {});  // takes the pending flag
  install_set_portfolio_config(nullptr);
}

TEST(Services, BeaconStartsOnlyThroughAnInstalledHook) {
  start_beacon(BeaconNoOp{});  // nothing installed: nothing happens
  install_start_beacon([](const BeaconConfig& config) { beacon_calls.push_back(config); });
  start_beacon(BeaconHttp{"https://beacon.test"});
  install_start_beacon(nullptr);
  // One call, not two: a configuration given before installation is dropped, unlike the portfolio
  // flag, which is replayed.
  ASSERT_EQ(beacon_calls.size(), 1u);
  EXPECT_EQ(beacon_calls[0], BeaconConfig(BeaconHttp{"https://beacon.test"}));
}

TEST(Services, PlatformFactsDefaultToTheLinuxStandIn) {
  auto facts = platform_facts();
  EXPECT_EQ(facts.os.name, "linux");
  EXPECT_FALSE(facts.os.version.empty());
  install_platform_facts([] { return PlatformFacts{{"id", "name", "model"}, {"macos", "14.1"}}; });
  EXPECT_EQ(platform_facts().os, (OsInfo{"macos", "14.1"}));
  EXPECT_EQ(platform_facts().device, (DeviceInfo{"id", "name", "model"}));
  install_platform_facts(nullptr);
}

}  // namespace
}  // namespace engine::app
