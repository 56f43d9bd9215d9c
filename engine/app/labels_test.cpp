/*
 * Checks the label tables, the fallback between locales and the shared translation locale,
 * including its use from two threads. Tests that change the locale hold a guard that puts the
 * earlier one back, so they do not depend on the order in which they run.
 */
#include "engine/app/labels.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/app/label_data.h"

namespace engine::app {
namespace {

// Restores the translation locale after a test moves it.
struct LocaleGuard {
  // Copied when the guard is created, so the guard must be declared before the test's first
  // change. The destructor runs even when an assertion leaves the test early.
  std::string saved = *translation_locale();
  ~LocaleGuard() { set_translation_locale(saved); }
};

TEST(Labels, EveryLocaleHoldsTheSameNinetyThreeKeys) {
  const auto& tables = label_tables();
  ASSERT_EQ(tables.size(), 3u);
  std::set<std::string_view> keys;
  for (const auto& row : label_rows) keys.insert(row.key);
  // A set drops repeats, so a duplicated key in the rows would lower this count.
  EXPECT_EQ(keys.size(), 93u);
  for (std::string_view locale : {"zh-CN", "en", "zh-HK"}) {
    ASSERT_TRUE(tables.contains(locale)) << locale;
    const auto& table = tables.at(locale);
    EXPECT_EQ(table.size(), 93u) << locale;
    // `at` throws for a missing key, so a key absent from one locale fails the test as an empty
    // text does.
    for (auto key : keys) EXPECT_FALSE(table.at(key).empty()) << locale << " " << key;
  }
}

TEST(Labels, LookedUpTextsPerLocale) {
  struct Case {
    std::string_view key, zh_cn, zh_hk, en;
  };
  const Case cases[] = {
      {"Stock.Expired", "已到期", "已到期", "Expired"},
      {"Day", "天", "天", "day"},
      {"Days", "天", "天", "days"},
      {"TradeStatus.UNKNOWN", "--", "--", "--"},
      {"Kline.Per60Minute", "1 时", "1 時", "1 hrs"},
      {"StockIndex.IX/HK/HSI", "恒生指数", "恆生指數", "HSI"},
      {"Stock.Shares", "股", "股", " shrs"},
      {"Stock.Unit", "份", "份", " unit(s)"},
      {"Error.Code.General", "抱歉，服务出了一些问题，请稍后重试或重启 App 尝试。",
       "抱歉，服務出了一些問題，請稍後重試或重新啟動 App 嘗試。",
       "Sorry, there are some problems with the service. Please try again later or restart the app."},
  };
  for (const auto& c : cases) {
    // The result is an optional and the expected text is not, so a failed lookup compares unequal
    // instead of needing its own check.
    EXPECT_EQ(translate_label("zh-CN", c.key), c.zh_cn) << c.key;
    EXPECT_EQ(translate_label("zh-HK", c.key), c.zh_hk) << c.key;
    EXPECT_EQ(translate_label("en", c.key), c.en) << c.key;
  }
}

TEST(Labels, LocaleFallbackAndExactComparison) {
  struct Case {
    std::string_view locale, key;
    std::optional<std::string_view> text;
  };
  const Case cases[] = {
      {"en-GB", "Day", "day"},            // cut at the last "-"
      {"en-Latn-GB", "Day", "day"},       // repeatedly
      {"en-x-foo", "Day", "day"},         // "en-x" loses its trailing "-x"
      {"zh-Hant-HK", "Day", std::nullopt},  // "zh" has no table; never falls to "en"
      {"fr", "Day", std::nullopt},
      {"EN", "Day", std::nullopt},
      {"", "Day", std::nullopt},
      {"en", "stock.expired", std::nullopt},
      {"zh-HK", "Error.Code.Nope", std::nullopt},
  };
  // Calls `translate_label` with an explicit locale, so the shared locale is neither read nor
  // changed and no guard is needed.
  for (const auto& c : cases) EXPECT_EQ(translate_label(c.locale, c.key), c.text) << c.locale << " " << c.key;
}

TEST(Labels, LabelTextFallsBackToTheKey) {
  LocaleGuard guard;
  for (std::string_view locale : {"en", "zh-CN", "zh-HK", "de"}) {
    set_translation_locale(locale);
    EXPECT_EQ(label_text("Error.Code.NoSuchName"), "Error.Code.NoSuchName");
  }
  // "de-DE" shortens to "de", which has no table, so the key comes back. "en-US" below shortens to
  // "en" and finds "day".
  set_translation_locale("de-DE");
  EXPECT_EQ(label_text("Day"), "Day");
  set_translation_locale("en-US");
  EXPECT_EQ(label_text("Day"), "day");
}

TEST(Labels, AHeldLocaleSurvivesAReplacement) {
  LocaleGuard guard;
  set_translation_locale("zh-CN");
  // Holds the shared pointer itself, not a copy of the text, so the later check shows that a
  // replacement leaves the old string alive and unchanged.
  auto held = translation_locale();
  set_translation_locale("en");
  EXPECT_EQ(*held, "zh-CN");
  EXPECT_EQ(*translation_locale(), "en");
}

TEST(Labels, ConcurrentLookupsDuringLocaleSwaps) {
  LocaleGuard guard;
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Alternates between two locales that both have "Day", so whichever one a lookup catches gives
    // "day" or "天". The key itself, "Day", would mean that the lookup had failed.
    for (int i = 0; !stop; ++i) set_translation_locale(i % 2 ? "zh-HK" : "en");
  });
  for (int i = 0; i < 20000; ++i) {
    auto text = label_text("Day");
    ASSERT_TRUE(text == "day" || text == "天") << text;
  }
  // Set before the join, because the other thread loops until it sees the flag. Joining before the
  // guard is destroyed also ensures that no late swap overwrites the restored locale.
  stop = true;
  swapper.join();
}

}  // namespace
}  // namespace engine::app
