/*
 * Checks the configuration readers from JSON text to finished values, along with app id matching
 * and the final joining of device facts. Accepted inputs and failures are mostly tables of cases
 * run through one loop, and failures are compared as complete strings, so both wording and column
 * are fixed by the tests. White-label ids match because the edition lookup is installed while this
 * program's globals are initialised, before a test runs.
 */
#include "engine/app/js_config.h"

#include <gtest/gtest.h>

#include "engine/whitelabel/white_label.h"

namespace engine::app {
namespace {

// The module's host installs the edition lookup at load; so does this test program.
const bool editions_installed = (install_edition_lookup(&whitelabel::match_edition), true);

// " at line 1 column N" for an error that points after the last byte of a one-line text.
std::string at_end(std::string_view text) { return " at line 1 column " + std::to_string(text.size()); }

// Fixes the default of each optional member. Comparing with `AppInfo{}` also shows that "Unknown"
// brings no brand name or bundle id of its own.
TEST(JsConfig, OnlyAppIdIsRequired) {
  auto config = read_js_config(R"({"app_id":"Unknown"})");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->language, "");
  EXPECT_FALSE(config->enable_sentry);
  // Wrapped in `BeaconConfig` because a variant compares only with another variant of the same
  // type, not with a bare alternative.
  EXPECT_EQ(config->beacon, BeaconConfig(BeaconNoOp{}));
  EXPECT_EQ(config->app, AppInfo{});
  EXPECT_EQ(config->app.env, Env::Prod);
  EXPECT_FALSE(config->server_achieves_pl);
  EXPECT_EQ(app_name_of(config->app), "Unknown");
}

// Uses the second spellings "enableSentry" and "build_number". The repeated "unknown" key is
// accepted: duplicates are errors for known fields only, and members without a field are skipped.
TEST(JsConfig, EveryFieldAndTheIgnoredRest) {
  auto config = read_js_config(R"({
    "language": "zh-CN", "enableSentry": true, "beacon": {"type": "http", "url": "https://beacon.test/r"},
    "app_id": "global.tessaro.pellion.desktop", "env": "sit", "version": "2.4.0", "build_number": "1207",
    "portfolio": {"server_achieves_pl": true, "other": 1}, "unknown": [1, {"x": null}], "unknown": 2
  })");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->language, "zh-CN");
  EXPECT_TRUE(config->enable_sentry);
  EXPECT_EQ(config->beacon, BeaconConfig(BeaconHttp{"https://beacon.test/r"}));
  EXPECT_EQ(config->app.kind, AppKind::Qrn);
  EXPECT_EQ(config->app.env, Env::Sit);
  EXPECT_EQ(config->app.version, "2.4.0");
  EXPECT_EQ(config->app.build, "1207");
  // A built-in id gives only a kind; the bundle id that was matched is not copied into the result.
  EXPECT_TRUE(config->app.brand_name.empty());
  EXPECT_TRUE(config->app.bundle_id.empty());
  EXPECT_TRUE(config->server_achieves_pl);
}

// Matching is exact: a changed capital, a trailing space or an empty id finds nothing. Edition ids
// return their own bundle id and brand along with the kind.
TEST(JsConfig, AppIdMatching) {
  struct Case {
    std::string_view app_id;
    std::optional<AppIdMatch> match;
  };
  const Case cases[] = {
      {"Unknown", AppIdMatch{AppKind::Unknown, "", ""}},
      {"global.tessaro.app.desktop", AppIdMatch{AppKind::Pro, "", ""}},
      {"global.tessaro.pellion.desktop", AppIdMatch{AppKind::Qrn, "", ""}},
      {"zq.pellion.cedar.desktop", AppIdMatch{AppKind::Pro, "雪松证券", "zq.pellion.cedar.desktop"}},
      {"zq.pellion.aurora.uat.desktop", AppIdMatch{AppKind::Pro, "Aurora Trader UAT", "zq.pellion.aurora.uat.desktop"}},
      {"unknown", std::nullopt},
      {"Global.tessaro.app.desktop", std::nullopt},
      {"ZQ.pellion.cedar.desktop", std::nullopt},
      {"zq.pellion.cedar.desktop ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_app_id(c.app_id), c.match) << c.app_id;

  // The same match taken through the whole reader, to show that the edition's overrides reach
  // `app` and that `app_name_of` then yields the brand name.
  auto edition = read_js_config(R"({"app_id":"zq.pellion.granite.desktop","env":"canary"})");
  ASSERT_TRUE(edition) << edition.error();
  EXPECT_EQ(edition->app.kind, AppKind::Pro);
  EXPECT_EQ(edition->app.bundle_id, "zq.pellion.granite.desktop");
  EXPECT_EQ(app_name_of(edition->app), "Granite Capital");
}

TEST(JsConfig, AcceptedVariantsOfEnvAndBeacon) {
  struct Case {
    std::string_view text;
    Env env;
    BeaconConfig beacon;
  };
  // The env may be a string or a one-member object with a null value. In the noop row the numeric
  // url passes because noop ignores its other members; in the row after it the tag stands behind
  // the url and is still found.
  const Case cases[] = {
      {R"({"app_id":"Unknown","env":"prod"})", Env::Prod, BeaconNoOp{}},
      {R"({"app_id":"Unknown","env":{"prod":null}})", Env::Prod, BeaconNoOp{}},
      {R"({"app_id":"Unknown","env":"canary"})", Env::Canary, BeaconNoOp{}},
      {R"({"app_id":"Unknown","env":"pre","beacon":null})", Env::Pre, BeaconNoOp{}},
      {R"({"app_id":"Unknown","beacon":{"type":"noop","url":5}})", Env::Prod, BeaconNoOp{}},
      {R"({"beacon":{"url":"u","type":"http","x":1},"app_id":"Unknown"})", Env::Prod, BeaconHttp{"u"}},
      {R"({"app_id":"Unknown","beacon":["noop"]})", Env::Prod, BeaconNoOp{}},
      {R"({"app_id":"Unknown","beacon":["http","u"]})", Env::Prod, BeaconHttp{"u"}},
  };
  for (const auto& c : cases) {
    auto config = read_js_config(c.text);
    // An assertion rather than an expectation, since the lines below dereference `config`, which
    // is undefined when it holds an error.
    ASSERT_TRUE(config) << c.text << ": " << config.error();
    EXPECT_EQ(config->app.env, c.env) << c.text;
    EXPECT_EQ(config->beacon, c.beacon) << c.text;
  }
}

// Two kinds of position are covered. Members read in the first pass fail at their own place, while
// app id, env, version, build and portfolio errors all point to the end of the object.
TEST(JsConfig, ReaderErrors) {
  struct Case {
    // Owned strings, not views: some expected messages are built at run time by `end`, and a view
    // of such a temporary would dangle once the array is initialised.
    std::string text;
    std::string error;
  };
  auto end = [](std::string_view text, std::string_view message) { return std::string(message) + at_end(text); };
  const std::string unknown_case = R"({"app_id":"Global.tessaro.app.desktop"})";
  const std::string no_id = R"({"language":"en"})";
  const std::string two_builds = R"({"app_id":"Unknown","build":"1","build_number":"2"})";
  const std::string env_case = R"({"app_id":"Unknown","env":"Prod"})";
  const std::string env_number = R"({"app_id":"Unknown","env":3})";
  const std::string version_number = R"({"version":1,"app_id":"Unknown"})";
  const std::string portfolio_bad = R"({"app_id":"Unknown","portfolio":{"server_achieves_pl":"yes"}})";
  // The columns show where each error is anchored. The repeated "enableSentry" key fills columns
  // 23 to 36, so its error is at 36. In the beacon row with url 7, the 7 is at column 51 and the
  // beacon's closing brace at 52, and 52 is expected.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"app_id":"Unknown"} x)", "trailing characters at line 1 column 22"},
      {R"("Unknown")", R"(invalid type: string "Unknown", expected struct JsConfig at line 1 column 9)"},
      {R"(["Unknown"])", "invalid type: sequence, expected struct JsConfig at line 1 column 0"},
      {no_id, end(no_id, "missing field `app_id`")},
      {unknown_case, end(unknown_case, "unknown app_id")},
      {two_builds, end(two_builds, "duplicate field `build`")},
      {R"({"enable_sentry":true,"enableSentry":false,"app_id":"Unknown"})",
       "duplicate field `enable_sentry` at line 1 column 36"},
      {R"({"language":"en","app_id":"Unknown","language":"en"})", "duplicate field `language` at line 1 column 46"},
      {env_case, end(env_case, "unknown variant `Prod`, expected one of `canary`, `sit`, `pre`, `prod`")},
      {env_number, end(env_number, "invalid type: integer `3`, expected string or map")},
      {version_number, end(version_number, "invalid type: integer `1`, expected a string")},
      {portfolio_bad, end(portfolio_bad, R"(invalid type: string "yes", expected a boolean)")},
      // Read at once, in member order: these fail before the unknown "app_id" is looked at.
      {R"({"app_id":"nope","language":5})", "invalid type: integer `5`, expected a string at line 1 column 29"},
      {R"({"enableSentry":"true","app_id":"Unknown"})",
       R"(invalid type: string "true", expected a boolean at line 1 column 22)"},
      {R"({"app_id":"Unknown","beacon":{"type":"http"}})", "missing field `url` at line 1 column 44"},
      {R"({"app_id":"Unknown","beacon":{"url":"u"}})", "missing field `type` at line 1 column 40"},
      {R"({"app_id":"Unknown","beacon":{"type":"HTTP"}})",
       "unknown variant `HTTP`, expected `noop` or `http` at line 1 column 44"},
      {R"({"app_id":"Unknown","beacon":{"type":"http","url":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 52"},
      {R"({"app_id":"Unknown","beacon":["http"]})",
       "invalid length 0, expected struct variant BeaconConfig::Http with 1 element at line 1 column 37"},
      {R"({"app_id":"Unknown","beacon":[]})", "missing field `type` at line 1 column 31"},
      {R"({"app_id":"Unknown","beacon":"noop"})",
       R"(invalid type: string "noop", expected internally tagged enum BeaconConfig at line 1 column 35)"},
  };
  for (const auto& c : cases) {
    auto config = read_js_config(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error(), c.error) << c.text;
  }
}

// Unlike `JsConfig`, whose reader rejects an array at the root, `Config` and its portfolio may
// each be written as an array.
TEST(AppConfig, ObjectAndArrayForms) {
  struct Case {
    std::string_view text;
    bool server_achieves_pl;
  };
  // Array elements fill the fields by position, so [true] sets `server_achieves_pl`, and an empty
  // array leaves the default. The last row shows that spaces around the object are allowed.
  const Case cases[] = {
      {"{}", false},
      {"[]", false},
      {R"([{"server_achieves_pl":true}])", true},
      {R"({"portfolio":[true],"other":{}})", true},
      {R"( {"portfolio":{"server_achieves_pl":false}} )", false},
  };
  for (const auto& c : cases) {
    auto config = read_app_config(c.text);
    ASSERT_TRUE(config) << c.text << ": " << config.error();
    EXPECT_EQ(config->portfolio.server_achieves_pl, c.server_achieves_pl) << c.text;
  }
}

// A wrong type points directly behind the bad value here: the 1 in the third row is at column 36,
// ahead of both closing braces. The same mistake inside a `JsConfig` is reported at the end of its
// object.
TEST(AppConfig, ReaderErrors) {
  struct Case {
    // Views are enough in this table because its texts and messages are all literals.
    std::string_view text, error;
  };
  const Case cases[] = {
      {R"("x")", R"(invalid type: string "x", expected struct Config at line 1 column 3)"},
      {R"({"portfolio":{},"portfolio":{}})", "duplicate field `portfolio` at line 1 column 27"},
      {R"({"portfolio":{"server_achieves_pl":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 36"},
      {R"({"portfolio":{"server_achieves_pl":true,"server_achieves_pl":true}})",
       "duplicate field `server_achieves_pl` at line 1 column 60"},
      {"{} {}", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto config = read_app_config(c.text);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error(), c.error) << c.text;
  }
}

// Shows that kind, env, version and build survive the joining, while the device and system parts
// come from the arguments.
TEST(AppInfoBuild, AddsTheDeviceAndOsFacts) {
  auto config = read_js_config(R"({"app_id":"global.tessaro.app.desktop","version":"1","build":"2","env":"pre"})");
  ASSERT_TRUE(config);
  auto info = build_app_info(*config, DeviceInfo{"id", "host", "model"}, OsInfo{"linux", "6.1"});
  EXPECT_EQ(info.kind, AppKind::Pro);
  EXPECT_EQ(info.env, Env::Pre);
  EXPECT_EQ(info.version, "1");
  EXPECT_EQ(info.build, "2");
  // The outer parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the commas inside the braces.
  EXPECT_EQ(info.device, (DeviceInfo{"id", "host", "model"}));
  EXPECT_EQ(info.os, (OsInfo{"linux", "6.1"}));
}

}  // namespace
}  // namespace engine::app
