/*
 * Exercises Decimal through its public interface, from reading text and doubles to comparing,
 * calculating, rounding and rescaling. Many checks build a value with dec, apply one operation and
 * compare the printed text instead of the value, because equality ignores scale: 2.50 equals 2.5,
 * yet the two print differently. Tables put inputs beside the expected text, and where reading can
 * fail the same column holds the error reason. The tests share just the constant kMax, so their
 * order does not matter.
 */
#include "engine/util/decimal.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/runtime/fault.h"

namespace engine::util {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Accepts both plain and scientific notation. Malformed text raises a Fault, so a typo in a test
// value cannot turn into a wrong number.
Decimal dec(std::string_view text) { return Decimal::from_literal(text); }

// 2^96 - 1, the largest mantissa, at scale 0. One more unit, or one more fraction digit kept
// exactly, no longer fits 96 bits.
const Decimal kMax = dec("79228162514264337593543950335");

struct TextCase {
  std::string_view text;
  std::string_view expected;  // the printed value, or the error reason
};

// Scanning stops at the first character that does not belong, which decides the reason: "-" is
// used up without a digit and gives "no digits", while " 1" stops at the blank and gives "invalid
// character". In the last case the dropped .5 is a tie and ...335 is odd, so half-even rounding
// goes up to ...336, which needs a 97th bit.
TEST(DecimalParse, PlainNotationKeepsWrittenDigitsAndNamesWhatIsWrong) {
  const TextCase cases[] = {
      {"2.50", "2.50"},
      {"-0", "0"},
      {"-0.00", "0.00"},
      {"+1.5", "1.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"007", "7"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},  // 29th digit: half to even
      {"", "empty text"},
      {"-", "no digits"},
      {".", "no digits"},
      {"1,5", "invalid character"},
      {" 1", "invalid character"},
      {"1 ", "invalid character"},
      {"1.2.3", "invalid character"},
      {"1e3", "invalid character"},
      {"--1", "invalid character"},
      {"79228162514264337593543950336", "number overflows the decimal range"},
      {"79228162514264337593543950335.5", "number overflows the decimal range"},
  };
  for (const auto& c : cases) {
    const auto d = Decimal::parse(c.text);
    EXPECT_EQ(d ? d->to_string() : d.error(), c.expected) << "text \"" << c.text << "\"";
  }
}

// The exponent shifts the scale of the written digits: 1.50e1 is 150 with two fraction digits,
// less one for the exponent, hence 15.0. A negative resulting scale is filled with zeros, as in
// 1500. For 0e-40 the scale of 40 is cut to the limit of 28 places, which leaves a zero with 28
// fraction digits.
TEST(DecimalParse, ScientificNotationNeedsAnExponent) {
  const TextCase cases[] = {
      {"1.5e3", "1500"},       {"1.50e1", "15.0"},   {"25e-3", "0.025"},
      {"1E+2", "100"},         {"-2.5e-1", "-0.25"}, {"0e-40", "0.0000000000000000000000000000"},
      {"1e29", "number overflows the decimal range"}, {"1.5", "missing exponent"},
      {"1e", "invalid exponent"}, {"1e+", "invalid exponent"}, {"1e5.5", "invalid exponent"},
      {"12abc", "invalid character"}, {"e5", "invalid character"},
  };
  for (const auto& c : cases) {
    const auto d = Decimal::parse_scientific(c.text);
    EXPECT_EQ(d ? d->to_string() : d.error(), c.expected) << "text \"" << c.text << "\"";
  }
}

// Empty text and "--" are answered before parsing starts, although Decimal::parse itself rejects
// both. "1.5e3" fails the plain reading at the e and then succeeds in the scientific one.
TEST(DecimalParse, RequiredReaderTakesDashesAsZeroAndTriesScientificSecond) {
  EXPECT_EQ(decimal_from_text("")->to_string(), "0");
  EXPECT_EQ(decimal_from_text("--")->to_string(), "0");
  EXPECT_EQ(decimal_from_text("0.10")->to_string(), "0.10");
  EXPECT_EQ(decimal_from_text("1.5e3")->to_string(), "1500");
  EXPECT_EQ(decimal_from_text("1e3")->to_string(), "1000");
  EXPECT_EQ(decimal_from_text("12abc").error(), "cannot convert string 12abc to decimal with error invalid character");
  EXPECT_EQ(decimal_from_text("1,5").error(), "cannot convert string 1,5 to decimal with error invalid character");
  // The reason given is the scientific reading's, as the message promises.
  EXPECT_EQ(decimal_from_text("abc").error(), "cannot convert string abc to decimal with error invalid character");
}

// The result has two layers: the outer one tells whether the text was readable, the inner one
// whether it held a number. A single "-" is not the placeholder, so it reaches the parser and is
// an error.
TEST(DecimalParse, OptionalReaderTakesDashesAsNoValueAndNoExponent) {
  EXPECT_EQ(optional_decimal_from_text("").value(), std::nullopt);
  EXPECT_EQ(optional_decimal_from_text("--").value(), std::nullopt);
  EXPECT_EQ(optional_decimal_from_text("1.5").value()->to_string(), "1.5");
  EXPECT_EQ(optional_decimal_from_text("1e3").error(), "cannot convert string 1e3 to decimal with error invalid character");
  EXPECT_FALSE(optional_decimal_from_text("-").has_value());
}

// Values are built from the shortest digits that read back to the same double, so 0.1 does not
// bring its binary expansion along. -0.0 compares equal to 0 and yields the unsigned zero.
TEST(DecimalFloat, ShortestDigitsAndTheFailureText) {
  EXPECT_EQ(decimal_from_float(1.25)->to_string(), "1.25");
  EXPECT_EQ(decimal_from_float(0.1)->to_string(), "0.1");
  EXPECT_EQ(decimal_from_float(5.0)->to_string(), "5");
  EXPECT_EQ(decimal_from_float(-0.0)->to_string(), "0");
  EXPECT_EQ(decimal_from_float(1e-7)->to_string(), "0.0000001");
  EXPECT_EQ(decimal_from_float(std::nan("")).error(), "cannot convert float NaN to decimal");
  EXPECT_EQ(decimal_from_float(-INFINITY).error(), "cannot convert float -inf to decimal");
  EXPECT_EQ(decimal_from_float(1e30).error(), "cannot convert float 1000000000000000000000000000000 to decimal");
  EXPECT_EQ(Decimal::from_double_text(0.12345)->to_string(), "0.12345");
}

// 2^64 shows that the digits are the shortest ones and not the exact value: 18446744073709552 has
// 17 digits, the decimal point belongs after 20, so three zeros are appended.
TEST(DecimalFloat, PlainTextOfDoubles) {
  const std::pair<double, std::string_view> cases[] = {
      {2.0, "2"},           {0.5, "0.5"},         {-1.5, "-1.5"},  {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},  {123.456, "123.456"}, {0.0, "0"},      {18446744073709551616.0, "18446744073709552000"},
      {std::numeric_limits<double>::infinity(), "inf"},            {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(double_plain_text(value), text);
}

// Equal values must hash alike whatever their scale, or the set below would hold 1.0, 1.00 and 1
// as separate entries. The kMax comparison uses two values with the same mantissa digits that
// differ in scale alone, and bringing them to a common scale takes more than 96 bits.
TEST(DecimalCompare, ScalesDoNotMatterForEqualityOrdering) {
  EXPECT_EQ(dec("2.50"), dec("2.5"));
  EXPECT_EQ(dec("2.50").hash(), dec("2.5").hash());
  EXPECT_EQ(dec("-0.00"), Decimal(0));
  EXPECT_EQ(dec("0.000").hash(), Decimal(0).hash());
  EXPECT_LT(dec("1.10"), dec("1.2"));
  EXPECT_LT(dec("-1"), dec("-0.5"));
  EXPECT_GT(kMax, dec("7922816251426433759354395033.5"));
  EXPECT_LT(dec("0.0000000000000000000000000001"), dec("0.000000000000000000000000001"));
  std::unordered_set<Decimal> set{dec("1.0"), dec("1.00"), dec("1"), dec("-1")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(Decimal(5) > 0);
}

// A result that rounds or cancels to zero loses its sign but keeps its scale: -0.004 cut to two
// places is 0.00, not -0.00.
TEST(DecimalText, PrintsExactlyTheScaleAndNeverANegativeZero) {
  EXPECT_EQ(dec("2.50").to_string(), "2.50");
  EXPECT_EQ(Decimal::from_scaled(5, 28).to_string(), "0.0000000000000000000000000005");
  EXPECT_EQ((-Decimal(0)).to_string(), "0");
  EXPECT_EQ((dec("1.5") - dec("1.50")).to_string(), "0.00");
  EXPECT_EQ(dec("-0.004").trunc(2).to_string(), "0.00");
  EXPECT_EQ(dec("-0.001").round_dp(2, Rounding::ceiling).to_string(), "0.00");
  // The magnitude 2^63 has no positive int64_t counterpart, so negating the signed value directly
  // would overflow.
  EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
  EXPECT_EQ(Decimal(std::numeric_limits<std::uint64_t>::max()).to_string(), "18446744073709551615");
  EXPECT_EQ(fmt::format("{}", Decimal::from_scaled(-250, 2)), "-2.50");
}

// The scale of a zero operand is ignored: 0.000 + 1.5 prints 1.5, not 1.500. With two non-zero
// operands the larger scale wins, as in 1.5 + 2.25.
TEST(DecimalArithmetic, ZeroOperandLeavesTheOtherAsItStands) {
  EXPECT_EQ((dec("0.00") - dec("1.5")).to_string(), "-1.5");
  EXPECT_EQ((dec("1.5") - dec("0.000")).to_string(), "1.5");
  EXPECT_EQ((dec("0.000") + dec("1.5")).to_string(), "1.5");
  EXPECT_EQ((dec("10.5") - dec("11.25")).to_string(), "-0.75");
  EXPECT_EQ((dec("1.5") + dec("2.25")).to_string(), "3.75");
}

// A product's scale is the sum of both scales, so -10 * 7.9 prints -79.0; beyond 28 places it is
// rounded. A quotient starts from the difference of the scales, which gives 5.00 for 10.00 / 2,
// and grows as far as an exact result needs, as in 1 / 4. Without an exact end it is rounded,
// hence the final 7 of 2 / 3.
TEST(DecimalArithmetic, ProductsAndQuotientsKeepTheirNaturalScale) {
  const std::tuple<std::string_view, char, std::string_view, std::string_view> cases[] = {
      {"-10", '*', "7.9", "-79.0"},
      {"0.5", '*', "0.01", "0.005"},
      {"0.01", '*', "100", "1.00"},
      {"1.0000000000000000000000000001", '*', "1.0000000000000000000000000001", "1.0000000000000000000000000002"},
      {"10.00", '/', "2", "5.00"},
      {"1", '/', "4", "0.25"},
      {"5000.00", '/', "10000.00", "0.5"},
      {"100", '/', "0.01", "10000"},
      {"1", '/', "3", "0.3333333333333333333333333333"},
      {"10", '/', "3", "3.3333333333333333333333333333"},
      {"2", '/', "3", "0.6666666666666666666666666667"},
  };
  for (const auto& [a, op, b, expected] : cases) {
    const Decimal r = op == '*' ? dec(a) * dec(b) : dec(a) / dec(b);
    EXPECT_EQ(r.to_string(), expected) << a << ' ' << op << ' ' << b;
  }
  EXPECT_EQ((dec("2345.67") / Decimal(10000)).round_half_even(2).to_string(), "0.23");
  // The quotient continues ...49367, so truncating at 16 places leaves a final 6 where rounding to
  // nearest would give 7.
  EXPECT_EQ((dec("1.08") / dec("7.9")).trunc(16).to_string(), "0.1367088607594936");
}

TEST(DecimalArithmetic, OverflowIsAFaultForOperatorsAndNoValueWhenChecked) {
  // Runs the operation and returns the message of the Fault it throws. If nothing is thrown, "no
  // fault" fails the comparison with a readable text. Other exception types pass through.
  const auto fault_text = [](auto&& op) -> std::string {
    try {
      op();
    } catch (const Fault& f) {
      return f.what();
    }
    return "no fault";
  };
  EXPECT_EQ(fault_text([&] { return kMax + Decimal(1); }), "Addition overflowed");
  EXPECT_EQ(fault_text([&] { return -kMax - Decimal(1); }), "Subtraction overflowed");
  EXPECT_THAT(fault_text([&] { return kMax * Decimal(2); }), StartsWith("Multiplication overflowed"));
  EXPECT_EQ(fault_text([&] { return Decimal(1) / Decimal(0); }), "Division by zero");
  EXPECT_EQ(fault_text([&] { return kMax / dec("0.1"); }), "Division overflowed");

  EXPECT_EQ(kMax.checked_add(Decimal(1)), std::nullopt);
  EXPECT_EQ(kMax.checked_mul(dec("1.5")), std::nullopt);
  EXPECT_EQ(Decimal(1).checked_div(dec("0.00")), std::nullopt);
  // Near the edge the scale gives way before the integer part does.
  EXPECT_EQ(kMax.checked_add(dec("0.4"))->to_string(), "79228162514264337593543950335");
  EXPECT_EQ(kMax.checked_add(dec("0.5")), std::nullopt);  // rounds half to even: ...336
  // The exact product ends in ...167.5 and would need more than 96 bits at scale 1, so the
  // fraction is dropped. That is a tie on an odd digit, which goes to the even ...168.
  EXPECT_EQ(kMax.checked_mul(dec("0.5"))->to_string(), "39614081257132168796771975168");
}

struct RoundCase {
  std::string_view value;
  // An upper limit on fraction digits, not a target: a value with fewer is left unpadded.
  std::uint32_t places;
  Rounding mode;
  std::string_view expected;
};

// Rounding works on the magnitude, so ceiling and floor depend on the sign: -2.5 becomes -2 under
// ceiling and -3 under floor. Under half_even 1.245 is a tie and stays at the even 1.24, while
// 1.2451 lies above the half and becomes 1.25.
TEST(DecimalRounding, TiesAndDirections) {
  const RoundCase cases[] = {
      {"2.5", 0, Rounding::toward_zero, "2"},          {"2.5", 0, Rounding::half_away_from_zero, "3"},
      {"2.5", 0, Rounding::half_even, "2"},            {"2.5", 0, Rounding::ceiling, "3"},
      {"2.5", 0, Rounding::floor, "2"},                {"-2.5", 0, Rounding::toward_zero, "-2"},
      {"-2.5", 0, Rounding::half_away_from_zero, "-3"}, {"-2.5", 0, Rounding::half_even, "-2"},
      {"-2.5", 0, Rounding::ceiling, "-2"},            {"-2.5", 0, Rounding::floor, "-3"},
      {"3.5", 0, Rounding::half_even, "4"},            {"1.245", 2, Rounding::half_even, "1.24"},
      {"1.245", 2, Rounding::half_away_from_zero, "1.25"}, {"1.2451", 2, Rounding::half_even, "1.25"},
      {"0.12345", 3, Rounding::half_away_from_zero, "0.123"}, {"0.0005", 3, Rounding::half_away_from_zero, "0.001"},
      {"1.5", 3, Rounding::half_away_from_zero, "1.5"},  // never raises the scale
      {"1000.01", 0, Rounding::ceiling, "1001"},        {"-1999.99", 0, Rounding::floor, "-2000"},
      {"-12.349", 2, Rounding::toward_zero, "-12.34"},  {"2.999", 2, Rounding::toward_zero, "2.99"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dec(c.value).round_dp(c.places, c.mode).to_string(), c.expected)
        << c.value << " at " << c.places << " mode " << static_cast<int>(c.mode);
  }
}

// Unlike round_dp, rescale also pads with zeros and gives no value when the padded mantissa
// exceeds 96 bits or the scale exceeds 28. normalize strips trailing zeros of the fraction only,
// so 100 stays 100.
TEST(DecimalScale, RescaleNormalizeAndIntegers) {
  EXPECT_EQ(dec("1.5").rescale(3)->to_string(), "1.500");
  EXPECT_EQ(dec("7").rescale(2)->to_string(), "7.00");
  EXPECT_EQ(dec("1.255").rescale(2)->to_string(), "1.26");
  EXPECT_EQ(dec("1000000000000000000000000000").rescale(2), std::nullopt);
  EXPECT_EQ(dec("1").rescale(29), std::nullopt);
  EXPECT_EQ(dec("2.500").normalize().to_string(), "2.5");
  EXPECT_EQ(dec("100").normalize().to_string(), "100");
  EXPECT_EQ(dec("-0.000").normalize().to_string(), "0");
  EXPECT_EQ(dec("12.9").to_i64(), 12);
  EXPECT_EQ(dec("-12.9").to_i64(), -12);
  // The int64_t range is lopsided: -2^63 converts, while +2^63 two lines below is one too large.
  EXPECT_EQ(dec("-9223372036854775808").to_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(dec("9223372036854775808").to_i64(), std::nullopt);
  EXPECT_EQ(dec("0.1").to_double(), 0.1);
  EXPECT_EQ(kMax.to_double(), 79228162514264337593543950335.0);
  // from_parts refuses a mantissa or scale out of range instead of rounding it to fit.
  EXPECT_EQ(Decimal::from_parts(Decimal::max_mantissa + 1, 0, false), std::nullopt);
  EXPECT_EQ(Decimal::from_parts(1, 29, false), std::nullopt);
  EXPECT_THROW(Decimal::from_literal("1,5"), Fault);
}

}  // namespace
}  // namespace engine::util
