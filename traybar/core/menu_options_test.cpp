/*
 * Runs the menu option parser and the appearance choice over tables of inputs with their expected
 * results. The parser's cases are split in two: text that parses must give a list, however odd its
 * shape, and text that does not must give an error with a position. Each parser case is traced by
 * its JSON text, so a failure shows which input caused it.
 */
#include "traybar/core/menu_options.h"

#include <gtest/gtest.h>

namespace traybar::core {
namespace {

using Options = std::vector<MenuOption>;

TEST(MenuOptions, ReadsLabelsAndIdsAndToleratesOtherShapes) {
  const struct {
    std::string_view json;
    Options options;
  } cases[] = {
      {R"([{"label":"Open","id":"cmd:open-detail"},{"label":"Quit","id":"quit"}])",
       Options{{"Open", "cmd:open-detail"}, {"Quit", "quit"}}},
      {"[]", Options{}},
      {" [ ] ", Options{}},
      {"42", Options{}},  // a bare value parses; it is no list, so the menu is empty
      {"null", Options{}},
      {R"({"label":"a","id":"b"})", Options{}},
      {R"([1,"x",null,[],{"label":"a","id":"b"}])", Options{{"a", "b"}}},  // non-objects skipped
      {R"([{"id":"only-id"}])", Options{{"", "only-id"}}},                // missing label: ""
      {R"([{"label":"only-label"}])", Options{{"only-label", std::nullopt}}},
      {R"([{"label":7,"id":1.5}])", Options{{"7", "1.5"}}},  // other types as their JSON text
      {R"([{"label":{"a":[true]},"id":null}])", Options{{R"({"a":[true]})", "null"}}},
      {R"([{"label":"x","id":"a","id":"b"}])", Options{{"x", "b"}}},  // a repeated key: the last
      {R"([{"label":"\u00e9\n","id":"\u2603"}])", Options{{"\xC3\xA9\n", "\xE2\x98\x83"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json));
    // The result is asserted before it is dereferenced, since reading the value of an expected
    // that holds an error is undefined.
    auto got = parseMenuOptions(c.json);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.options);
  }
}

// The inputs cover an unclosed object, empty text, an unclosed string, extra text after a complete
// value and single-quoted keys.
TEST(MenuOptions, TextThatDoesNotParseIsAnError) {
  for (std::string_view json : {"[{", "", "[{\"label\":\"a", "[] x", "{'a':1}"}) {
    SCOPED_TRACE(std::string(json));
    auto got = parseMenuOptions(json);
    ASSERT_FALSE(got.has_value());
    // Only the form of the position is compared, not the column or the parser's wording; no input
    // has a line break, so the line is 1.
    EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
  }
}

// Vibrant Dark gives a Dark Aqua menu but keeps its own debug line, and an empty name falls to the
// Aqua default.
TEST(MenuAppearance, FollowsTheEffectiveAppearance) {
  const struct {
    std::string_view effective;
    MenuAppearance menu;
  } cases[] = {
      {"NSAppearanceNameDarkAqua", {"NSAppearanceNameDarkAqua", "Dark Aqua mode"}},
      {"NSAppearanceNameAqua", {"NSAppearanceNameAqua", "Light mode"}},
      {"NSAppearanceNameVibrantDark", {"NSAppearanceNameDarkAqua", "Vibrant Dark mode"}},
      {"NSAppearanceNameVibrantLight", {"NSAppearanceNameAqua", "Other mode: NSAppearanceNameVibrantLight"}},
      {"", {"NSAppearanceNameAqua", "Other mode: "}},
  };
  for (const auto& c : cases) EXPECT_EQ(menuAppearanceFor(c.effective), c.menu) << c.effective;
}

}  // namespace
}  // namespace traybar::core
