/*
 * Checks how counter texts are parsed, split, shown, compared and hashed, and that product kinds
 * map to their names. Several tests run a table of inputs through must_parse and compare the
 * results with expected texts. The in-place parse is held against parse_counter over accepted and
 * refused texts alike, so a change in the behaviour of one has to be matched in the other.
 * Ordering is checked against plain string sorting.
 */
#include "engine/components/stock/counter.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace engine::components::stock {
namespace {

// Turns a refused text into a recorded test failure and returns the empty counter, so a bad row
// does not stop the remaining rows.
Counter must_parse(std::string_view text) {
  auto parsed = parse_counter(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Counter());
}

TEST(Counter, ParsesAndUpperCasesProductAndMarketOnly) {
  struct Case {
    std::string_view input;
    std::string_view text, product, market, code, display;
    ProductType kind;
  } cases[] = {
      {"st/hk/700", "ST/HK/700", "ST", "HK", "700", "00700", ProductType::ST},
      {"ST/US/brk.b", "ST/US/brk.b", "ST", "US", "brk.b", "brk.b", ProductType::ST},
      {"OP/US/A/B", "OP/US/A/B", "OP", "US", "A/B", "A/B", ProductType::OP},
      {"/HK/700", "/HK/700", "", "HK", "700", "00700", ProductType::Unknown},
      {"XYZ/HK/1", "XYZ/HK/1", "XYZ", "HK", "1", "00001", ProductType::Unknown},
      {"ix/hk/hsi", "IX/HK/hsi", "IX", "HK", "hsi", "hsi", ProductType::IX},
      {"etf/us/SPY", "ETF/US/SPY", "ETF", "US", "SPY", "SPY", ProductType::ETF},
      {"TN/Sh/6", "TN/SH/6", "TN", "SH", "6", "6", ProductType::TN},
  };
  // The kind comes from the product part: XYZ and the empty product still parse and give Unknown.
  // Padding needs market HK, so 6 in SH stays 6 while 1 in HK becomes 00001.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Counter counter = must_parse(c.input);
    EXPECT_EQ(counter.text(), c.text);
    EXPECT_EQ(counter_product(counter), c.product);
    EXPECT_EQ(counter_market(counter), c.market);
    EXPECT_EQ(counter_code(counter), c.code);
    EXPECT_EQ(counter_display_code(counter).view(), c.display);
    EXPECT_EQ(counter_product_type(counter), c.kind);
    EXPECT_EQ(fmt::format("{}", counter), c.text);
  }
}

TEST(Counter, DisplayCodePadsShortHkDigitsOnly) {
  struct Case {
    std::string_view input, display;
  } cases[] = {
      {"ST/HK/700", "00700"}, {"ST/HK/5", "00005"},     {"ST/HK/", "00000"},
      {"ST/HK/12345", "12345"}, {"ST/HK/70A", "70A"},   {"ST/US/700", "700"},
      {"ST/SH/700", "700"},   {"ST/HK/0001", "00001"},
  };
  // 700 gains two zeros and the empty code five, 12345 is already at full width, and one letter in
  // 70A turns padding off. An existing leading zero counts as a digit, so 0001 gains just one
  // more.
  for (const auto& c : cases) EXPECT_EQ(counter_display_code(must_parse(c.input)).view(), c.display) << c.input;
}

TEST(Counter, MarketAndRegionFollowTheMiddlePart) {
  struct Case {
    std::string_view input, market, region;
    bool market_is_other;
  } cases[] = {
      {"ST/HK/700", "HK", "HK", false},   {"ST/sh/600000", "SH", "CN", false},
      {"ST/BJ/1", "BJ", "CN", true},      {"ST/OSL/BTC", "OSL", "VAHK", false},
      {"ST/VAHK/1", "VAHK", "VAHK", true}, {"ST/ABCDE/1", "", "", true},
      {"ST//1", "", "", true},
  };
  // Market and region are decided separately: BJ counts as an other market and yet has region CN,
  // while OSL does not and has region VAHK. ABCDE reads the same as an empty middle part, with
  // both names empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Counter counter = must_parse(c.input);
    EXPECT_EQ(markets::market_name(counter.market()), c.market);
    EXPECT_EQ(counter.market().is_other(), c.market_is_other);
    EXPECT_EQ(markets::market_region_name(counter.region()), c.region);
  }
}

TEST(Counter, ParseErrorsHoldTheWholeInput) {
  const std::string long33 = "ST/US/" + std::string(27, 'A');
  ASSERT_EQ(long33.size(), 33u);
  // At 40 bytes this text breaks the size limit too, but the expected message is "no prefix": a
  // missing separator is reported ahead of the length.
  const std::string long_no_sep(40, 'A');
  struct Case {
    std::string input, message;
  } cases[] = {
      {"HSI", "no prefix (HSI)"},
      {"", "no prefix ()"},
      {"IX/HSI", "no market (IX/HSI)"},
      {long33, "counter_id (" + long33 + ")"},
      {long_no_sep, "no prefix (" + long_no_sep + ")"},
      {"ST/" + long_no_sep, "no market (ST/" + long_no_sep + ")"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_counter(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().message, c.message);
    EXPECT_EQ(fmt::format("{}", parsed.error()), c.message);
  }
  // 6 + 26 = 32 bytes fills the buffer and is still accepted, which leaves no room for a closing
  // zero byte.
  const std::string exactly32 = "ST/US/" + std::string(26, 'A');
  EXPECT_EQ(must_parse(exactly32).text(), exactly32);
}

TEST(Counter, ParseIntoAgreesWithParse) {
  const std::string exactly32 = "ST/US/" + std::string(26, 'a');
  const std::string long33 = exactly32 + "b";
  // The last text holds a zero byte and needs its explicit length of 9, or the string would end
  // after "ST/HK/7". Its literal is split so that the following 0 is not read as part of the octal
  // escape.
  const std::string texts[] = {
      "st/hk/700", "OP/US/A/B", "/HK/700", "ST//1", "//", "ST/HK/", "ix/hk/hsi", "TN/Sh/6", "ST/ABCDE/1",
      "ST/osl/BTC", "ST/US/\xc3\xa9/x", exactly32, "--", "", "HSI", "IX/HSI", "/", long33,
      std::string(40, 'A'), "ST/" + std::string(40, 'A'), std::string("ST/HK/7\0" "0", 9),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto expected = parse_counter(text);
    // Start from a counter full of other bytes, as a reused slot would be.
    Counter out = must_parse("XX/YY/" + std::string(26, 'z'));
    ASSERT_EQ(parse_counter_into(text, out), expected.has_value());
    if (!expected) continue;
    // Equality compares the full 32 bytes, so z bytes left behind the 9 of "ST/HK/700" would show
    // here. It skips the separators, market and region, which is why they are checked one by one
    // below.
    EXPECT_EQ(out, *expected);
    EXPECT_EQ(out.hash(), expected->hash());
    EXPECT_EQ(out.first_separator(), expected->first_separator());
    EXPECT_EQ(out.second_separator(), expected->second_separator());
    EXPECT_EQ(markets::market_name(out.market()), markets::market_name(expected->market()));
    EXPECT_EQ(out.market().is_other(), expected->market().is_other());
    EXPECT_EQ(markets::market_region_name(out.region()), markets::market_region_name(expected->region()));
  }
}

TEST(Counter, EmptyCounter) {
  const Counter empty = counter_default();
  EXPECT_EQ(empty.text(), "--");
  // The stored separators 0 and 1 point at the two dashes, so the slices before, between and after
  // them are empty.
  EXPECT_EQ(counter_product(empty), "");
  EXPECT_EQ(counter_market(empty), "");
  EXPECT_EQ(counter_code(empty), "");
  EXPECT_EQ(markets::market_name(empty.market()), "--");
  EXPECT_EQ(empty.region(), markets::market_region_default());
  EXPECT_EQ(counter_product_type(empty), ProductType::Unknown);
  EXPECT_TRUE(empty.is_default());
  EXPECT_EQ(counter_from_string("").value(), empty);
  EXPECT_EQ(counter_from_string("--").value(), empty);
  EXPECT_EQ(counter_from_string("ST/HK/700").value().text(), "ST/HK/700");
  EXPECT_EQ(counter_from_string("HSI").error().message, "no prefix (HSI)");
}

TEST(Counter, OrdersByTextBytes) {
  const Counter a = must_parse("ST/HK/700"), b = must_parse("ST/HK/7000");
  EXPECT_LT(a, b);
  EXPECT_EQ(counter_cmp(a, b), std::strong_ordering::less);
  EXPECT_LT(must_parse("ETF/US/SPY"), must_parse("IX/HK/HSI"));
  EXPECT_EQ(counter_cmp(a, must_parse("st/hk/700")), std::strong_ordering::equal);
  EXPECT_GT(must_parse("ST/US/a"), must_parse("ST/US/B"));  // bytes, not case-folded

  std::vector<std::string> texts = {"ST/US/AAPL", "ST/HK/700", "IX/HK/HSI", "ST/HK/7000", "ST/HK/70",
                                    "ETF/US/SPY", "OP/US/A/B", "/HK/1"};
  std::vector<Counter> counters;
  for (const auto& t : texts) counters.push_back(must_parse(t));
  std::sort(texts.begin(), texts.end());
  std::sort(counters.begin(), counters.end());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(counters[i].text(), texts[i]);
}

TEST(Counter, EqualityAndHashUseTheTextOnly) {
  const Counter a = must_parse("st/hk/700"), b = must_parse("ST/HK/700");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(must_parse("ST/HK/700"), must_parse("ST/HK/7000"));
  // Many distinct counters spread over distinct hashes.
  std::unordered_set<std::size_t> hashes;
  std::unordered_set<Counter> set;
  for (int i = 0; i < 5000; ++i) {
    const Counter c = must_parse(fmt::format("ST/HK/{}", i));
    hashes.insert(c.hash());
    set.insert(c);
    set.insert(c);
  }
  EXPECT_EQ(set.size(), 5000u);
  // Up to nine hashes may be lost to collisions: at least 4991 of the 5000 must differ.
  EXPECT_GT(hashes.size(), 4990u);
}

TEST(ProductType, NamesAndJsonNames) {
  // Unknown has two spellings, "--" for display and "Unknown" in JSON, and the JSON lookup refuses
  // the display one.
  EXPECT_EQ(product_kind_name(ProductType::Unknown), "--");
  EXPECT_EQ(product_kind_name(ProductType::DLC), "DLC");
  EXPECT_EQ(product_type_json_name(ProductType::Unknown), "Unknown");
  EXPECT_EQ(product_type_json_name(ProductType::TN), "TN");
  EXPECT_EQ(product_type_from_json_name("Unknown"), ProductType::Unknown);
  EXPECT_EQ(product_type_from_json_name("MMF"), ProductType::MMF);
  EXPECT_EQ(product_type_from_json_name("--"), std::nullopt);
  EXPECT_EQ(product_type_from_json_name("st"), std::nullopt);
  EXPECT_EQ(static_cast<int>(ProductType::TN), 13);
  EXPECT_EQ(fmt::format("{}", ProductType::VA), "VA");
}

}  // namespace
}  // namespace engine::components::stock
