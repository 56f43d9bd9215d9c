/*
 * Checks the display language through its public functions: lenient setting, exact parsing, JSON
 * reading and the link to the label translation locale. The language and locale belong to the
 * whole process, so the tests share them. An environment records both before the first test runs,
 * and tests that change the language begin from English and leave English behind.
 */
#include "engine/app/language.h"

#include <gtest/gtest.h>

#include "engine/app/labels.h"
#include "engine/app/app_json.h"

namespace engine::app {
namespace {

// What the process started with, taken before any test changes it.
struct InitialState : ::testing::Environment {
  // Starts as a value other than the expected English, so the first test can pass only if SetUp
  // really copied the live language.
  static inline Language language = Language::ZhCN;
  static inline std::string locale;
  void SetUp() override {
    language = current_language();
    locale = *translation_locale();
  }
};
// Registration has to happen before the tests run, so it is done by initialising this variable.
// GoogleTest owns the environment and deletes it.
const auto* const initial_env = ::testing::AddGlobalTestEnvironment(new InitialState);

TEST(Language, StartsAsEnglishInAgreementWithTheLocale) {
  EXPECT_EQ(InitialState::language, Language::En);
  EXPECT_EQ(InitialState::locale, "en");
}

TEST(Language, SetLanguageMapsLenientlyAndReportsChanges) {
  // The result is ignored because it depends on what an earlier test left stored.
  set_language("en");
  struct Step {
    std::string_view text;
    bool changed;
    Language stored;
  };
  // Rows build on each other, so their order matters. "ZH-HK" moves English to ZhHK and reports a
  // change; "zh-hk" then maps to the same value and reports none. "zh" matches no text and falls
  // back to English, which is a change only because ZhCN was stored before it.
  const Step steps[] = {
      {"", false, Language::En},       {"ZH-HK", true, Language::ZhHK},   {"zh-hk", false, Language::ZhHK},
      {"Zh-Hk", false, Language::ZhHK}, {"zh-cn", true, Language::ZhCN},  {"zh", true, Language::En},
      {"zh_CN", false, Language::En},   {"zh-TW", false, Language::En},   {" en", false, Language::En},
      {"zh-CN", true, Language::ZhCN},  {"en-US", true, Language::En},    {"EN", false, Language::En},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(set_language(s.text), s.changed) << "'" << s.text << "'";
    EXPECT_EQ(current_language(), s.stored) << "'" << s.text << "'";
    // The locale must agree after every row, including those that report no change.
    EXPECT_EQ(*translation_locale(), language_text(s.stored)) << "'" << s.text << "'";
  }
}

TEST(Language, AChangeSwitchesTheLabels) {
  set_language("en");
  EXPECT_EQ(label_text("Error.Code.Timeout"), "Sorry, the network is a bit slow. Please try again later.");
  EXPECT_TRUE(set_language("ZH-HK"));
  EXPECT_EQ(label_text("Error.Code.Timeout"), "抱歉，網絡可能有點擁擠，請稍後再試。");
  set_language("en");
}

TEST(Language, ParseLanguageIsExact) {
  EXPECT_EQ(parse_language("en"), Language::En);
  EXPECT_EQ(parse_language("zh-CN"), Language::ZhCN);
  EXPECT_EQ(parse_language("zh-HK"), Language::ZhHK);
  for (std::string_view bad : {"zh-cn", "ZH-CN", "EN", "", "zh"}) {
    auto got = parse_language(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error(), "unknown variant `" + std::string(bad) + "`, expected one of `en`, `zh-CN`, `zh-HK`");
  }
}

TEST(Language, JsonReadingIsExact) {
  namespace json = util::json;
  EXPECT_EQ(read_language(json::Value("zh-HK")), Language::ZhHK);
  auto lower = read_language(json::Value("zh-hk"));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().message, "unknown variant `zh-hk`, expected one of `en`, `zh-CN`, `zh-HK`");
  auto number = read_language(json::Value(std::uint64_t{1}));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message, "invalid type: integer `1`, expected a string");
  // As map keys of a per-language text map.
  auto texts = json::read_json<std::map<std::string, std::string>>(R"({"en":"Apple","zh-CN":"苹果"})");
  ASSERT_TRUE(texts);
  for (const auto& [key, text] : *texts) EXPECT_TRUE(read_language(json::Value(key))) << key;
}

TEST(Language, EqIgnoreAsciiCaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(eq_ignore_ascii_case("zh-HK", "ZH-hk"));
  EXPECT_TRUE(eq_ignore_ascii_case("", ""));
  EXPECT_FALSE(eq_ignore_ascii_case("en", "en "));
  // These pairs lie 32 apart, just like 'A' and 'a', so a fold that shifted characters without
  // checking the A-Z range would wrongly match them.
  EXPECT_FALSE(eq_ignore_ascii_case("[", "{"));  // '[' is 'Z' + 1, '{' is 'z' + 1
  EXPECT_FALSE(eq_ignore_ascii_case("@", "`"));  // '@' is 'A' - 1
  // In UTF-8 both are two bytes, C3 89 and C3 A9, so the lengths agree and the comparison of the
  // second byte decides.
  EXPECT_FALSE(eq_ignore_ascii_case("É", "é"));
}

}  // namespace
}  // namespace engine::app
