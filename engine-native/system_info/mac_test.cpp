/*
 * Checks the macOS readers against a FakeMacSystemSource, and the property list parser and UTF-8
 * check directly. A case fills in only the inputs it needs; whatever it leaves unset reaches the
 * reader as an unreadable value and exercises the fallback. Version fixtures come from files under
 * testdata, while broken documents are written inline.
 */
#include "engine-native/system_info/mac.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine-native/system_info/fake_mac_system_source.h"
#include "engine-native/system_info/plist.h"

namespace engine_native::system_info {
namespace {

// The path is relative, so the tests must run from the directory that holds testdata. A missing
// fixture fails the test by name, but the test goes on with an empty text.
std::string fixture(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProductVersion, FixturePlists) {
  struct Case {
    const char* file;  // null: no file
    std::string version;
    std::string reason;  // when version is "unknown"
  } cases[] = {
      {"SystemVersion-14.2.1.plist", "14.2.1", ""},
      {"SystemVersion-13.5.plist", "13.5", ""},
      {"SystemVersion-integer.plist", "unknown", "Version is not a string"},
      {"SystemVersion-array.plist", "unknown", "SystemVersion.plist is not a dictionary"},
      {"SystemVersion-missing.plist", "unknown", "ProductVersion is missing"},
      {nullptr, "unknown", "SystemVersion.plist cannot be read"},
  };
  for (const auto& c : cases) {
    FakeMacSystemSource source;
    // With a null file name the map stays empty, so the fake answers as if the file could not be
    // opened.
    if (c.file) source.files[std::string(system_version_plist)] = fixture(c.file);
    EXPECT_EQ(read_product_version(source), c.version) << (c.file ? c.file : "no file");
    // error() may be called only on a result without a value, so successful cases, marked by an
    // empty reason, skip this check.
    if (!c.reason.empty()) {
      EXPECT_EQ(product_version_from(source).error(), c.reason);
    }
  }
}

TEST(ProductVersion, BrokenDocumentsGiveUnknown) {
  // The documents fail at different steps: no element at all, a key followed by </dict> instead of
  // a value, no </plist>, text after </plist>, a byte that is not UTF-8, and an unknown entity.
  for (std::string text : {std::string("not xml"), std::string("<plist><dict><key>ProductVersion</key></dict></plist>"),
                           std::string("<plist><dict><key>ProductVersion</key><string>14</string></dict>"),
                           std::string("<plist><string>a</string></plist> trailing"),
                           std::string("<plist><dict><key>ProductVersion</key><string>1\xff</string></dict></plist>"),
                           std::string("<plist><string>&bogus;</string></plist>")}) {
    FakeMacSystemSource source;
    source.files[std::string(system_version_plist)] = text;
    EXPECT_EQ(read_product_version(source), "unknown") << text;
  }
}

TEST(Plist, EntitiesAndNesting) {
  // Covers entities in both keys and strings: &#x41; is hexadecimal 41, the letter A, and &#66; is
  // decimal 66, the letter B.
  auto value = parse_plist("<plist><dict><key>a&lt;b</key><string>x &#x41;&#66;&quot;</string></dict></plist>");
  ASSERT_TRUE(value) << value.error();
  const auto& dict = std::get<PlistDict>(value->value);
  ASSERT_EQ(dict.size(), 1u);
  EXPECT_EQ(dict[0].first, "a<b");
  EXPECT_EQ(std::get<std::string>(dict[0].second.value), "x AB\"");

  // The closing tags balance, so depth is the only reason to refuse this document; the parser
  // gives up at the 66th opening tag.
  std::string deep = "<plist>";
  for (int i = 0; i < 100; ++i) deep += "<array>";
  for (int i = 0; i < 100; ++i) deep += "</array>";
  deep += "</plist>";
  EXPECT_FALSE(parse_plist(deep));
}

TEST(HwModel, DropsTheTerminatorAndRefusesNonText) {
  // The explicit length 15 in the first case keeps the NUL after the 14 visible characters; a
  // plain literal would lose it and leave the trimming untested.
  struct Case {
    std::optional<std::string> raw;
    std::string model;
  } cases[] = {
      {std::string("MacBookPro18,3\0", 15), "MacBookPro18,3"},
      {std::string("Mac14,2"), "Mac14,2"},
      {std::string("\xff\xfe\0", 3), ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    FakeMacSystemSource source;
    if (c.raw) source.sysctl["hw.model"] = *c.raw;
    EXPECT_EQ(read_hw_model(source), c.model);
  }
}

TEST(HostUuid, UpperCaseRfc4122TextOrEmpty) {
  FakeMacSystemSource source;
  EXPECT_EQ(read_host_uuid(source), "");
  source.uuid = std::array<std::uint8_t, 16>{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                             0x0f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
  std::string id = read_host_uuid(source);
  EXPECT_EQ(id, "12345678-9ABC-DEF0-0FED-CBA987654321");
  ASSERT_EQ(id.size(), 36u);
  // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 8+1+4 = 13, then 18 and 23.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain"));
  // Covers well-formed sequences of three bytes (the two Chinese characters) and four bytes (the
  // emoji).
  EXPECT_TRUE(is_utf8("证券 🚀"));
  EXPECT_FALSE(is_utf8("\xc0\x80"));          // overlong
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xe4\xb8"));          // cut short
  EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

}  // namespace
}  // namespace engine_native::system_info
