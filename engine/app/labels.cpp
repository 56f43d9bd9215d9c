/*
 * Translates label keys using constant tables built on first use and a locale shared by the whole
 * process. `label_text` takes the current locale, tries it and then its shorter forms, and returns
 * the key itself if nothing is found. The tables do not change after they are built, so the locale
 * is the only state that threads have to exchange, and it is swapped as one pointer.
 */
#include "engine/app/labels.h"

#include <atomic>

#include "engine/app/label_data.h"

namespace engine::app {
namespace {

// Replaced as a whole; a lookup keeps its own reference to the text it read.
std::atomic<std::shared_ptr<const std::string>>& locale_cell() {
  // Never null: it starts with "en", and later stores come from `make_shared`, so callers may
  // dereference the loaded pointer unchecked. As a function-local static it is also ready for use
  // during the initialisation of other globals.
  static std::atomic<std::shared_ptr<const std::string>> cell{std::make_shared<const std::string>("en")};
  return cell;
}

// An unknown locale and an unknown key give the same empty result, so the caller goes on to a
// shorter locale in both cases.
std::optional<std::string_view> lookup(const LabelTables& tables, std::string_view locale, std::string_view key) {
  auto table = tables.find(locale);
  if (table == tables.end()) return std::nullopt;
  auto text = table->second.find(key);
  if (text == table->second.end()) return std::nullopt;
  return text->second;
}

LabelTables build_label_tables() {
  LabelTables tables;
  LabelTable zh_cn, en, zh_hk;
  for (const auto& row : label_rows) {
    zh_cn.emplace(row.key, row.zh_cn);
    en.emplace(row.key, row.en);
    zh_hk.emplace(row.key, row.zh_hk);
  }
  tables.emplace("zh-CN", std::move(zh_cn));
  tables.emplace("en", std::move(en));
  tables.emplace("zh-HK", std::move(zh_hk));
  return tables;
}

}  // namespace

const LabelTables& label_tables() {
  // The language makes this initialisation run once even when several threads arrive together; the
  // others wait for it to finish.
  static const LabelTables tables = build_label_tables();
  return tables;
}

std::optional<std::string_view> translate_label(std::string_view locale, std::string_view key) {
  const auto& tables = label_tables();
  if (auto hit = lookup(tables, locale, key)) return hit;
  // "zh-Hant-HK" -> "zh-Hant" -> "zh"; a private-use "-x" left at the end is dropped as well.
  while (true) {
    // Each round removes at least the last dash, so the loop ends. "en-x-foo" is cut to "en-x",
    // loses "-x" and finds "en". "zh-HK" with an unknown key goes to "zh", which has no table, and
    // ends there without trying "zh-CN".
    auto dash = locale.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    locale = locale.substr(0, dash);
    while (locale.ends_with("-x")) locale.remove_suffix(2);
    if (auto hit = lookup(tables, locale, key)) return hit;
  }
}

std::string label_text(std::string_view key) {
  // Holding the pointer keeps the locale's text alive during the lookup, even if another thread
  // replaces the locale.
  auto locale = translation_locale();
  if (auto hit = translate_label(*locale, key)) return std::string(*hit);
  return std::string(key);
}

std::shared_ptr<const std::string> translation_locale() { return locale_cell().load(std::memory_order_acquire); }

void set_translation_locale(std::string_view locale) {
  // The new string is complete before it is published. The release store pairs with the acquire
  // load, so a reader sees either the old text or the new one in full.
  locale_cell().store(std::make_shared<const std::string>(locale), std::memory_order_release);
}

}  // namespace engine::app
