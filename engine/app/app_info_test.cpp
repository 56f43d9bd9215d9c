#include "engine/app/app_info.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/app/init.h"
#include "engine/app/language.h"
#include "engine/app/services.h"
#include "engine/runtime/fault.h"

namespace engine::app {
namespace {

// The cell is set once per process, so its whole life is one test.
TEST(AppInfoCell, FaultsBeforePublicationThenKeepsTheFirstRecord) {
  try {
    (void)app_info();
    FAIL() << "app_info before publication";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "app is not initialized");
  }
  EXPECT_THROW(app_name(), Fault);
  EXPECT_THROW(app_kind(), Fault);
  EXPECT_THROW(is_qrn_edition(), Fault);  // a failed first use is retried later

  // initEngine's core steps publish the first description.
  static std::vector<BeaconConfig> beacons;
  static std::vector<bool> flags;
  install_start_beacon([](const BeaconConfig& b) { beacons.push_back(b); });
  install_set_portfolio_config([](bool f) { flags.push_back(f); });
  flags.clear();  // a flag another test left pending
  install_platform_facts([] { return PlatformFacts{{"machine", "host", "model"}, {"linux", "6.1"}}; });

  auto first = read_js_config(
      R"({"app_id":"global.tessaro.pellion.desktop","env":"sit","version":"1.2.3","language":"zh-hk",)"
      R"("beacon":{"type":"http","url":"https://b.test"},"portfolio":{"server_achieves_pl":true}})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(apply_engine_config(*first));
  EXPECT_EQ(current_language(), Language::ZhHK);
  EXPECT_EQ(beacons, std::vector<BeaconConfig>{BeaconHttp{"https://b.test"}});
  EXPECT_EQ(flags, std::vector<bool>{true});
  const AppInfo expected = build_app_info(*first, {"machine", "host", "model"}, {"linux", "6.1"});
  EXPECT_EQ(app_info(), expected);

  // Racing publishers after it: none wins.
  std::vector<std::thread> threads;
  std::atomic<int> wins{0};
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { wins += publish_app_info(AppInfo{}) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 0);

  // A second initEngine: new language, telemetry and flag; the first description stays.
  auto second = read_js_config(R"({"app_id":"zq.pellion.cedar.desktop","language":"en"})");
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(apply_engine_config(*second));
  EXPECT_EQ(current_language(), Language::En);
  EXPECT_EQ(beacons.size(), 2u);
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  EXPECT_EQ(app_info(), expected);
  EXPECT_EQ(app_kind(), AppKind::Qrn);
  EXPECT_EQ(app_env(), Env::Sit);
  EXPECT_EQ(app_name(), "Pellion Trading Terminal");
  EXPECT_TRUE(is_qrn_edition());
  EXPECT_EQ(&app_info(), &app_info());

  install_start_beacon(nullptr);
  install_set_portfolio_config(nullptr);
  install_platform_facts(nullptr);
}

TEST(AppInfo, KindAndEnvTexts) {
  EXPECT_EQ(env_name(Env::Canary), "canary");
  EXPECT_EQ(env_name(Env::Sit), "sit");
  EXPECT_EQ(env_name(Env::Pre), "pre");
  EXPECT_EQ(env_name(Env::Prod), "prod");
  EXPECT_EQ(edition_kind_name(AppKind::Unknown), "unknown");
  EXPECT_EQ(edition_kind_name(AppKind::Pro), "pro");
  EXPECT_EQ(edition_kind_name(AppKind::Qrn), "qrn");
  EXPECT_EQ(builtin_bundle_id(AppKind::Unknown), "Unknown");
  EXPECT_EQ(builtin_bundle_id(AppKind::Pro), "global.tessaro.app.desktop");
  EXPECT_EQ(builtin_bundle_id(AppKind::Qrn), "global.tessaro.pellion.desktop");
  EXPECT_EQ(engine_name_version_init(), "engine@0.11.12");
}

TEST(AppInfo, ParseEditionKindIgnoresOnlyAsciiCase) {
  struct Case {
    std::string_view text;
    std::optional<AppKind> kind;
  };
  const Case cases[] = {
      {"unknown", AppKind::Unknown}, {"PRO", AppKind::Pro},  {"Qrn", AppKind::Qrn}, {"pro ", std::nullopt},
      {"", std::nullopt},            {"prò", std::nullopt}, {"p", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_edition_kind(c.text);
    if (c.kind) {
      EXPECT_EQ(got, *c.kind) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error(), "Matching variant not found");
    }
  }
}

TEST(AppInfo, AppNamePrefersTheBrandName) {
  AppInfo info;
  EXPECT_EQ(app_name_of(info), "Unknown");
  info.kind = AppKind::Pro;
  EXPECT_EQ(app_name_of(info), "Tessaro Pro");
  info.brand_name = "Aurora Trader";
  EXPECT_EQ(app_name_of(info), "Aurora Trader");
}

}  // namespace
}  // namespace engine::app
