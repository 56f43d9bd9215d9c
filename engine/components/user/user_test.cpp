/*
 * Table tests for reading settings, the member answer and the account list, and for building the
 * account map. Each table row holds JSON text and either a check on the record read or the
 * expected error text; a loop parses the text, runs the reader and compares. Settings differ from
 * the other records: their reader returns a value even for bad input, so those rows compare the
 * captured log lines instead of an error. The helpers build valid JSON and append extra keys,
 * relying on the rule that a repeated key takes its later value.
 */
#include "engine/components/user/user.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/util/json/parse.h"

namespace engine::components::user {
namespace {

namespace json = util::json;

// Bad JSON in a test row is reported here with its text, and the test goes on with a default value
// instead of dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// The start of each log line expected below; the reason for the fallback follows it.
constexpr std::string_view fallback = "fail to deserialize and fallback to default: ";

// The ten required keys with valid values.
std::string required_keys(std::string_view extra = "") {
  // The values vary in form on purpose: a flag as "YES", as 1 and as true, and a number as the
  // text "3".
  std::string s = R"({"cost_type": "dilute", "asset_us_prepostprice": "YES", "p_trade_auth_on": 1,
    "currency_preference": "HKD", "zq_currency_preference": "USD", "lang": "en", "stock_color_mode": "green_up",
    "watchlist_order_on": true, "watchlist_market_order": "US", "device_max_nums": "3")";
  // Added at the end, so a key in `extra` that is already above replaces that value.
  if (!extra.empty()) s += std::string(", ") + std::string(extra);
  return s + "}";
}

// One settings value: what it reads as (checked by `check`) and the log lines it leaves.
TEST(SettingTest, ReadingTable) {
  // `lines` is compared whole and in order, so an empty list means that the read must log nothing.
  struct Case {
    std::string json;
    std::function<void(const Setting&)> check;
    std::vector<std::string> lines;
  };
  // For rows where the entire record is given up, including the valid keys around the bad one.
  auto is_default = [](const Setting& s) { EXPECT_EQ(s, default_user_setting()); };
  // null and {} both give the default record, but only {} logs a reason: null counts as a normal
  // absence of settings.
  std::vector<Case> cases = {
      {"{}", is_default, {std::string(fallback) + "missing field `cost_type`"}},
      {"null", is_default, {}},
      {"5", is_default, {std::string(fallback) + "invalid type: integer `5`, expected struct Setting"}},
      {required_keys(),
       [](const Setting& s) {
         EXPECT_EQ(s.cost_type, CostType::dilute);
         EXPECT_TRUE(s.asset_us_prepostprice);
         EXPECT_TRUE(s.p_trade_auth_on);
         EXPECT_EQ(markets::currency_name(s.currency_preference), "HKD");
         EXPECT_EQ(markets::currency_name(s.zq_currency_preference), "USD");
         EXPECT_EQ(s.stock_color_mode, StockColorMode::green_up);
         EXPECT_EQ(s.device_max_nums, std::optional<std::int64_t>(3));
         // This key and `trader_mode` are not in the text, so these two checks show the defaults
         // of optional keys.
         EXPECT_EQ(s.stock_style, StockStyle::code_up);
         EXPECT_FALSE(s.trader_mode);
       },
       {}},
      {required_keys(R"("recommend": "Yes", "login_notice_sms": "", "hide_empty_group": 2, "trader_mode": true,
                         "stock_style": "auto", "token_expire": "7", "trade_expires_in": 7.9, "unknown": [{"x": 1}])"),
       [](const Setting& s) {
         // Flags read leniently: "Yes" is true in mixed case, the empty string is false and the
         // number 2 is true. `trader_mode` is strict, and a later row shows it refusing the string
         // "true".
         EXPECT_TRUE(s.recommend);
         EXPECT_FALSE(s.login_notice_sms);
         EXPECT_TRUE(s.hide_empty_group);
         EXPECT_TRUE(s.trader_mode);
         EXPECT_EQ(s.token_expire, 7);
         // The fraction is dropped, not rounded: 7.9 gives 7.
         EXPECT_EQ(s.trade_expires_in, 7);
       },
       {}},
      {required_keys(R"("recommend": null)"), is_default,
       {std::string(fallback) + "invalid type: null, expected bool, number or string"}},
      {required_keys(R"("recommend": "Y")"), is_default,
       {std::string(fallback) + "invalid value: string \"Y\", expected YES or NO"}},
      {required_keys(R"("trader_mode": "true")"), is_default,
       {std::string(fallback) + "invalid type: string \"true\", expected a boolean"}},
      {required_keys(R"("token_expire": "soon")"), is_default,
       {std::string(fallback) + "cannot convert string soon to i64 with error invalid digit found in string"}},
      {R"({"cost_type": 1})", is_default,
       {std::string(fallback) + "invalid type: integer `1`, expected string or map"}},
      {required_keys(R"("wch_order_on": false)"), is_default,
       {std::string(fallback) + "duplicate field `watchlist_order_on`"}},
      // A fallback field fails alone: its own line, the rest read normally.
      {required_keys(R"("wch_options_clear": "daily")"),
       [](const Setting& s) {
         // monday is the value this field takes when its own text, here "daily", is unknown.
         EXPECT_EQ(s.wch_options_clear, WatchlistOptionsClear::monday);
         EXPECT_EQ(s.cost_type, CostType::dilute);
       },
       {std::string(fallback) + "unknown variant `daily`, expected `monday` or `week`"}},
      // (A key given twice in one answer: the later value stands.)
      {required_keys(R"("device_max_nums": "many")"),
       [](const Setting& s) { EXPECT_EQ(s.device_max_nums, std::nullopt); },
       {std::string(fallback) + "cannot convert string many to i64 with error invalid digit found in string"}},
      // The positional form.
      {R"([1, true, false, "HKD", "--", "en", null, false, "", false, null])", is_default,
       {std::string(fallback) + "invalid type: integer `1`, expected string or map"}},
      {R"(["1", true, false, "HKD", "--", "en", null, false, "", false, null])",
       [](const Setting& s) {
         // The string "1" is another name for average, while the integer 1 in the row above is
         // refused. Eleven elements are enough here; the rows below show that ten and two are not,
         // although the message speaks of 64.
         EXPECT_EQ(s.cost_type, CostType::average);
         EXPECT_TRUE(s.asset_us_prepostprice);
         // "--" stands for no currency and equals a default-constructed Currency.
         EXPECT_EQ(s.zq_currency_preference, Currency());
       },
       {}},
      {R"(["1", true, false, "HKD", "--", "en", null, false, "", false])", is_default,
       {std::string(fallback) + "invalid length 10, expected struct Setting with 64 elements"}},
      {R"(["1", true])", is_default,
       {std::string(fallback) + "invalid length 2, expected struct Setting with 64 elements"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Created before the read and anew for each row, so it catches the lines of this read and none
    // from the rows before.
    log::LogCapture capture;
    auto s = read_setting_or_default(parse(c.json));
    // Holds for the bad rows too, since the reader answers with defaults; the log lines tell a
    // fallback from a normal read.
    ASSERT_TRUE(s.has_value());
    c.check(*s);
    std::vector<std::string> lines;
    for (const auto& e : capture.events()) {
      EXPECT_EQ(e.target, "engine::helper::decode::de");
      lines.push_back(e.message);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(SettingTest, FieldIdsAndTheFullPositionalForm) {
  // An id is the field's zero-based place in the positional form, so 63 is the last of 64. Names
  // match by exact case, which is why "Cost_type" finds nothing.
  EXPECT_EQ(setting_field_id("cost_type"), 0u);
  EXPECT_EQ(setting_field_id("p_trade_auth"), 2u);
  EXPECT_EQ(setting_field_id("stock_color_preference"), 6u);
  EXPECT_EQ(setting_field_id("wch_module_order"), 34u);
  EXPECT_EQ(setting_field_id("conditional_order_double_confirm"), 63u);
  EXPECT_EQ(setting_field_id("Cost_type"), std::nullopt);

  // 64 values in order read as the object with those keys; 65 are too many.
  std::string array = R"(["dilute", true, true, "HKD", "USD", "en", "green_up", true, "US", true, 3)";
  // The text above holds indexes 0 to 10 and this loop adds 11 to 63, which makes 64 values. Each
  // arm supplies a kind its field accepts: index 24 is `stock_style`, 35 is `wch_options_clear`,
  // 27 and 30 take a number, and 50 onwards take booleans. A field added or moved in the declared
  // order shifts these indexes.
  for (int i = 11; i < 64; ++i) array += i == 24 ? ", \"code_down\"" : i == 35 ? ", \"week\"" :
                                         (i == 27 || i == 30) ? ", 5" :
                                         (i >= 50) ? ", true" : ", \"1\"";
  auto full = read_setting_or_default(parse(array + "]"));
  // A fallback would pass this as well. The checks below rule that out: code_down, for one,
  // differs from the default code_up.
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->conditional_order_double_confirm);
  EXPECT_EQ(full->stock_style, StockStyle::code_down);
  EXPECT_EQ(full->wch_options_clear, WatchlistOptionsClear::week);
  EXPECT_EQ(full->token_expire, 5);
  EXPECT_EQ(full->header_data, "1");
  EXPECT_TRUE(full->financing_double_check);
  // The closing bracket was left off `array` so that one more value can be added here.
  // read_setting_any() is used because it returns the error that read_setting_or_default() would
  // turn into a log line.
  EXPECT_EQ(read_setting_any(parse(array + ", 1]")).error().message, "invalid length 65, expected fewer elements in array");
}

TEST(UserRecordsTest, ReadingTable) {
  // `country_code` is text here, and the lenient integer reader turns it into 852.
  const std::string member = R"({"uuid": "u1", "member_id": "m1", "nickname": "n", "email": "e", "mobile": "p", "country_code": "852"})";
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // Strings are strict in a member, so the number 12345 fails as `member_id`, whereas the account
  // table below accepts it as `aaid`. Arrays must be complete: one element for User or five for
  // Member is an error.
  std::vector<Case> users = {
      {R"({"member": )" + member + R"(, "setting": null})", ""},
      {R"({"member": )" + member + "}", "missing field `setting`"},
      {R"({"member": {"uuid": "u1", "member_id": 12345, "nickname": "n", "email": "e", "mobile": "p", "country_code": 1}, "setting": null})",
       "invalid type: integer `12345`, expected a string"},
      {R"([)" + member + "]", "invalid length 1, expected struct User with 2 elements"},
      {R"({"member": ["u", "m", "n", "e", "p"], "setting": null})",
       "invalid length 5, expected struct Member with 6 elements"},
      {R"("user")", "invalid type: string \"user\", expected struct User"},
  };
  for (const auto& c : users) {
    SCOPED_TRACE(c.json);
    auto u = read_user(parse(c.json));
    if (c.error.empty()) {
      ASSERT_TRUE(u.has_value()) << u.error().message;
      // These fixed values suit the only row that reads successfully; another such row would need
      // the same country code and default settings.
      EXPECT_EQ(u->member.country_code, 852);
      EXPECT_EQ(u->setting, default_user_setting());
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().message, c.error);
    }
  }
  // The lenient integer reader takes "--" as 0 instead of failing.
  auto dashes = read_user(parse(R"({"member": ["u", "m", "n", "e", "p", "--"], "setting": null})"));
  ASSERT_TRUE(dashes.has_value());
  EXPECT_EQ(dashes->member.country_code, 0);
}

// Overrides go after the base keys, so account() with "aaid": 12345 holds `aaid` twice and the
// later one is read. `org` is not in the base, which lets the empty override test a missing `org`.
std::string account(std::string_view overrides) {
  std::string base = R"("no": "1", "account_channel": "zq", "account_open": true, "aaid": "a1", "deposit": false,
    "mark": [], "account_type": "M", "setting": {})";
  return "{" + base + (overrides.empty() ? "" : ", " + std::string(overrides)) + "}";
}

TEST(UserRecordsTest, AccountListTable) {
  // `check` is called only when `error` is empty, so failing rows can pass nullptr; a row that
  // reads needs a real function.
  struct Case {
    std::string element;
    std::function<void(const Account&)> check;
    std::string error;
  };
  // An absent or null `org` reads as no organisation, but {} is an organisation without its
  // required `org_id` and fails.
  std::vector<Case> cases = {
      {account(R"("aaid": 12345)"), [](const Account& a) { EXPECT_EQ(a.aaid, "12345"); }, ""},
      {account(R"("aaid": null)"), nullptr, "invalid type: null, expected a number or a string"},
      {account(R"("account_type": "X")"), [](const Account& a) { EXPECT_EQ(a.account_type, AccountType::other); }, ""},
      {account(R"("account_type": {"M": null})"), [](const Account& a) { EXPECT_EQ(a.account_type, AccountType::M); }, ""},
      {account(R"("account_type": {"M": 1})"), nullptr, "invalid type: integer `1`, expected unit"},
      {account(R"("account_type": {})"), nullptr, "invalid value: map, expected map with a single key"},
      {account(R"("account_type": 5)"), nullptr, "invalid type: integer `5`, expected string or map"},
      {account(R"("org": null)"), [](const Account& a) { EXPECT_FALSE(a.org.has_value()); }, ""},
      {account(""), [](const Account& a) { EXPECT_FALSE(a.org.has_value()); }, ""},
      {account(R"("org": {})"), nullptr, "missing field `org_id`"},
      {account(R"("org": {"org_id": "o", "name": "n"})"), [](const Account& a) { EXPECT_EQ(a.org->org_id, "o"); }, ""},
      {account(R"("setting": {"p_trade_auth_on": "YES"})"), [](const Account& a) { EXPECT_TRUE(a.setting.p_trade_auth); }, ""},
      {account(R"("setting": ["1"])"), [](const Account& a) { EXPECT_TRUE(a.setting.p_trade_auth); }, ""},
      {account(R"("setting": {"trade_expires_in": "--"})"),
       [](const Account& a) {
         // The flag was not given and keeps its default; "--" in the number field reads as 0.
         EXPECT_FALSE(a.setting.p_trade_auth);
         EXPECT_EQ(a.setting.trade_expires_in, 0);
       },
       ""},
      {account(R"("setting": {"p_trade_auth": true, "p_trade_auth_on": true})"), nullptr, "duplicate field `p_trade_auth`"},
      {account(R"("setting": {"p_trade_auth": null})"), nullptr, "invalid type: null, expected bool, number or string"},
      {account(R"("account_open": 1)"), nullptr, "invalid type: integer `1`, expected a boolean"},
      {R"(["1", "zq", true, "a1", false, [], null, "C"])", nullptr, "invalid length 8, expected struct Account with 9 elements"},
      {R"(["1", "zq", true, "a1", false, ["va"], null, "C", {}])", [](const Account& a) { EXPECT_EQ(a.account_type, AccountType::C); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    // The row is the only element of the list, so its error fails the whole read and arrives with
    // the message unchanged.
    auto list = read_account_list(parse(R"({"status": [)" + c.element + "]}"));
    if (c.error.empty()) {
      ASSERT_TRUE(list.has_value()) << list.error().message;
      // Stops the test here if the list is empty, because the next line takes element 0.
      ASSERT_EQ(list->status.size(), 1u);
      c.check(list->status[0]);
    } else {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().message, c.error);
    }
  }
  EXPECT_EQ(read_account_list(parse("{}")).error().message, "missing field `status`");
  // An array at the top is the positional form of the AccountList record, not a list of accounts,
  // so [] lacks its one member.
  EXPECT_EQ(read_account_list(parse("[]")).error().message, "invalid length 0, expected struct AccountList with 1 element");
}

TEST(UserRecordsTest, AccountMapMarksVaAndKeepsTheLaterOfEqualKeys) {
  // Four accounts give three keys, since the first and the last both use ("zq", "a1").
  auto list = read_account_list(parse(std::string(R"({"status": [)") + account(R"("mark": ["va"], "no": "first")") + "," +
                                      account(R"("mark": ["VA"], "aaid": "a2")") + "," +
                                      account(R"("mark": ["va "], "aaid": "a3")") + "," +
                                      account(R"("mark": ["x", "va"], "no": "second")") + "]}"));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  auto map = account_map(std::move(list->status));
  ASSERT_EQ(map.size(), 3u);
  const Account& a1 = map.at({"zq", "a1"});
  // The later account replaces the earlier one completely; a plain insert would have kept "first".
  EXPECT_EQ(a1.no, "second");
  // "va" is the second mark of this account, so the search covers more than the first entry.
  EXPECT_TRUE(a1.is_va);
  // Marks are compared exactly: neither "VA" here nor "va " with a trailing space below counts.
  EXPECT_FALSE(map.at({"zq", "a2"}).is_va);
  EXPECT_FALSE(map.at({"zq", "a3"}).is_va);
}

// The starting state already names the channel "zq" but selects no account.
TEST(UserRecordsTest, EmptyStateAndDefaultContext) {
  auto state = empty_user_state();
  EXPECT_EQ(state.account_context.account_channel, "zq");
  EXPECT_FALSE(state.account_context.aaid.has_value());
  EXPECT_EQ(markets::currency_name(state.account_context.base_currency), "--");
  EXPECT_FALSE(state.account_context.asset_us_overnightprice);
  EXPECT_EQ(state.member, Member{});
  EXPECT_TRUE(state.accounts.empty());
}

}  // namespace
}  // namespace engine::components::user
