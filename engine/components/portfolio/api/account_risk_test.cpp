/*
 * Checks the mapping of risk codes, the field rules of a risk record and the shape of the answer
 * around the list. Errors are compared as exact text. Where a record is changed, it sits in a list
 * after a valid one, so the same case also shows that one bad record fails everything.
 */
#include "engine/components/portfolio/api/account_risk.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/record_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;

// All nine required keys with values that read; the status code 1 stands for MiddleHigh.
constexpr std::string_view risk_json = R"({"account_risk_status": 1, "total_asset": "100", "im_margin": "1",
  "mm_margin": "2", "fm_margin": "3", "warning_val": "4", "available_buy_limit": "5", "max_buy_limit": "6",
  "main_currency": "USD"})";

// Covers both sides of each limit: 3 is the last known code, 4 and 255 fit the integer type but
// have no level, and 256 and -1 fail earlier with the integer reader's message.
TEST(ReadRiskLevel, CodesAndErrors) {
  const struct {
    const char* json;
    std::string expected;
  } cases[] = {
      {"0", "safe"},
      {"1", "middle_high"},
      {"2", "warning"},
      {"3", "danger"},
      {"4", "unknown risk level: 4"},
      {"255", "unknown risk level: 255"},
      {"256", "invalid value: integer `256`, expected u8"},
      {"-1", "invalid value: integer `-1`, expected u8"},
      {"1.0", "invalid type: floating point `1.0`, expected u8"},
      {R"("1")", R"(invalid type: string "1", expected u8)"},
      {"null", "invalid type: null, expected u8"},
  };
  for (const auto& c : cases) {
    auto r = read_risk_level(parsed(c.json));
    EXPECT_EQ(r ? std::string(risk_level_name(*r)) : r.error().message, c.expected) << c.json;
  }
  EXPECT_EQ(risk_level_label_key(RiskLevel::MiddleLow), "RiskLevel.MiddleLow");
}

TEST(AccountRiskInfo, FieldRulesAndTheStrictList) {
  const struct {
    std::string_view key;
    std::optional<std::string_view> value;
    std::string expected;  // "ok" or the list's error
  } cases[] = {
      {"fm_margin", R"("--")", "ok"},
      {"fm_margin", std::nullopt, "missing field `fm_margin`"},
      {"available_buy_limit", "0", "invalid type: integer `0`, expected an float or a string"},
      {"available_buy_limit", R"("0")", "ok"},
      {"available_buy_limit", "0.0", "ok"},
      {"total_asset", "null", "invalid type: null, expected a number or a string"},
      {"account_risk_status", "4", "unknown risk level: 4"},
      {"main_currency", "1", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    // The unchanged record comes first, so an error can only come from the second one.
    std::string list = "[" + std::string(risk_json) + ", " + util::json::to_text(with_key(parsed(risk_json), c.key, c.value)) + "]";
    auto r = read_account_risk_info_list(parsed(list));
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.key;
  }
  // Checks the value behind the "ok" row: "--" gives an empty margin, not 0.
  auto dash = read_account_risk_info_list(parsed("[" + util::json::to_text(with_key(parsed(risk_json), "fm_margin", R"("--")")) + "]"));
  EXPECT_FALSE((*dash)[0].fm_margin);
  EXPECT_EQ((*dash)[0].account_risk_status, RiskLevel::MiddleHigh);
  // The nine elements follow the field order: 3 is the status, "1.5" the fm_margin and "" the
  // available_buy_limit, which stays empty. Those two are text because their reader refuses
  // integers, while the plain decimals take 1.
  auto positional = read_account_risk_info_list(parsed(R"([[3, 1, 1, 1, "1.5", 1, "", 1, "HKD"]])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ((*positional)[0].account_risk_status, RiskLevel::Danger);
  EXPECT_FALSE((*positional)[0].available_buy_limit);
  EXPECT_EQ(read_account_risk_info_list(parsed("null")).error(), "invalid type: null, expected a sequence");
}

// In "[[]]" the outer array is the record and the inner one its list. An object may carry an extra
// key, but an array with a second element fails.
TEST(AccountRiskAnswer, OneKeyObjectOrOneElementArray) {
  const struct {
    const char* json;
    std::string expected;
  } cases[] = {
      {R"({"account_risk_infos": [], "x": 1})", "0"},
      {"[[]]", "0"},
      {"{}", "missing field `account_risk_infos`"},
      {"[]", "invalid length 0, expected struct Response with 1 element"},
      {"[[], 1]", "invalid length 2, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Response"},
  };
  for (const auto& c : cases) {
    auto r = util::json::read_value<AccountRiskAnswer>(parsed(c.json));
    EXPECT_EQ(r ? std::to_string(r->account_risk_infos.size()) : r.error(), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace engine::components::portfolio::api
