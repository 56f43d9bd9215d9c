// The option values against testdata/option_values.csv, which testdata/gen_option_values.py
// computes in the same operation order with the C library's log, exp and erfc.
#include "engine/components/portfolio/option_values.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::components::portfolio {
namespace {

// Uses the source root from the environment if set, else a path relative to the working directory.
std::string vectors_path() {
  if (const char* root = std::getenv("MC_SOURCE_DIR"))
    return std::string(root) + "/engine/components/portfolio/testdata/option_values.csv";
  return "testdata/option_values.csv";
}

// One line of the vector file. A "cdf" row fills x and leaves the inputs at zero, other rows do
// the opposite. `expected` must match in every bit, while `reference`, absent when its cell is
// empty, is compared within a tolerance.
struct Row {
  std::string fn;
  OptionPricingInputs inputs;
  double x = 0;
  double expected = 0;
  std::optional<double> reference;
  bool fma_differs = false;
  std::string line;
};

// strtod reads hexadecimal floats such as 0x1.8p+0, which is 1.5, without decimal rounding, so the
// bits survive the file. A cell that is no number gives 0.
double hex_double(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

std::vector<Row> load_rows() {
  std::ifstream in(vectors_path());
  EXPECT_TRUE(in) << vectors_path();
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    // getline yields no cell after a trailing comma, so a row whose last cell is empty arrives
    // with ten; the eleventh is put back.
    if (cells.size() == 10) cells.emplace_back();
    EXPECT_EQ(cells.size(), 11u) << line;
    // EXPECT_EQ has already recorded the failure; skipping the row keeps the reads below within
    // bounds and lets the other rows run.
    if (cells.size() != 11) continue;
    Row r;
    r.fn = cells[0];
    if (r.fn == "cdf") {
      r.x = hex_double(cells[7]);
    } else {
      // Filled by position, so the cells must follow the member order: strike, spot, volatility,
      // rate, years, root of years.
      r.inputs = {hex_double(cells[1]), hex_double(cells[2]), hex_double(cells[3]),
                  hex_double(cells[4]), hex_double(cells[5]), hex_double(cells[6])};
    }
    r.expected = hex_double(cells[8]);
    if (!cells[9].empty()) r.reference = hex_double(cells[9]);
    r.fma_differs = cells[10] == "1";
    r.line = line;
    rows.push_back(r);
  }
  return rows;
}

// A name other than d1, d2 or pdf falls through to normal_cdf.
double evaluate(const Row& r) {
  if (r.fn == "d1") return bs_d1(r.inputs);
  if (r.fn == "d2") return bs_d2(r.inputs);
  if (r.fn == "pdf") return normal_pdf_d1(r.inputs);
  return normal_cdf(r.x);
}

// Any two NaNs count as equal, whatever their payload. Zeros of opposite sign count as different,
// which == would not notice.
bool same_bits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

TEST(OptionValues, MatchTheVectorsBitForBit) {
  auto rows = load_rows();
  ASSERT_GT(rows.size(), 300u);
  std::size_t fma_rows = 0;
  std::size_t referenced = 0;
  for (const auto& r : rows) {
    const double got = evaluate(r);
    EXPECT_TRUE(same_bits(got, r.expected)) << r.line << " got " << std::hexfloat << got;
    fma_rows += r.fma_differs ? 1 : 0;
    if (r.reference) {
      ++referenced;
      // The exact value bounds the error where the computation is well conditioned.
      EXPECT_LE(std::abs(got - *r.reference), 1e-12 * std::abs(*r.reference) + 1e-300) << r.line;
    }
  }
  // Rows on which a fused multiply-add changes the result: matching them shows no contraction.
  EXPECT_GE(fma_rows, 20u);
  EXPECT_GE(referenced, 150u);
}

TEST(OptionValues, EdgeCases) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(normal_cdf(0.0), 0.5);
  EXPECT_EQ(normal_cdf(inf), 1.0);
  EXPECT_EQ(normal_cdf(-inf), 0.0);
  EXPECT_TRUE(std::isnan(normal_cdf(std::nan(""))));
  for (double x : {0.3, 1.7, 4.2})
    EXPECT_NEAR(normal_cdf(x) + normal_cdf(-x), 1.0, 1e-15);

  // ln(1) is 0 and 0.2 * 0.2 * 0.5 = 0.02, so d1 is 0.02 / 0.2 = 0.1 and d2 is 0.1 - 0.2 = -0.1.
  const OptionPricingInputs atm{100, 100, 0.2, 0, 1, 1};
  EXPECT_NEAR(bs_d1(atm), 0.1, 1e-15);
  EXPECT_NEAR(bs_d2(atm), -0.1, 1e-15);
  EXPECT_NEAR(normal_pdf_d1(atm), std::exp(-0.005) / 2.5066282746310007, 1e-16);
  // 0.5 * 0.5 * 0.5 - 0.125 is exactly 0 in binary, so these checks can ask for equality.
  const OptionPricingInputs zero_d1{100, 100, 0.5, -0.125, 1, 1};
  EXPECT_EQ(bs_d1(zero_d1), 0.0);
  EXPECT_EQ(normal_pdf_d1(zero_d1), 1.0 / 2.5066282746310007);
  EXPECT_NE(normal_pdf_d1(zero_d1), 1.0 / std::sqrt(2.0 * M_PI));  // the written constant, not the evaluated one

  // With zero volatility the divisor is 0 and the numerator's sign decides: ln(1.2) + 0.025 is
  // positive, ln(100 / 120) + 0.025 negative. The last case is 0 / 0, hence NaN.
  EXPECT_EQ(bs_d1({100, 120, 0, 0.05, 0.5, std::sqrt(0.5)}), inf);
  EXPECT_EQ(bs_d1({120, 100, 0, 0.05, 0.5, std::sqrt(0.5)}), -inf);
  EXPECT_TRUE(std::isnan(bs_d1({100, 100, 0, 0, 1, 1})));
}

}  // namespace
}  // namespace engine::components::portfolio
