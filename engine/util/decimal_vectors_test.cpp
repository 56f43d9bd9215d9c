// Decimal against the vectors that testdata/gen_decimal_vectors.py computes with Python's exact
// decimal arithmetic (format described in the script).
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/decimal.h"

namespace engine::util {
namespace {

// Without MC_SOURCE_DIR the path is relative, so the test must then run from engine/util.
std::string vectors_path() {
  if (const char* root = std::getenv("MC_SOURCE_DIR")) return std::string(root) + "/engine/util/testdata/decimal_vectors.txt";
  return "testdata/decimal_vectors.txt";
}

// Throws instead of returning a marker, so an unreadable operand cannot pass for an expected NONE
// or ERR. Operands must be in plain notation.
Decimal operand(const std::string& text) {
  auto d = Decimal::parse(text);
  if (!d) throw std::runtime_error("bad operand in vectors: " + text);
  return *d;
}

// A missing value prints as NONE and a failed parse as ERR. The error reason is left out, so
// vectors check that a parse fails, not why.
std::string shown(const std::optional<Decimal>& d) { return d ? d->to_string() : "NONE"; }

std::string shown(const std::expected<Decimal, std::string>& d) { return d ? d->to_string() : "ERR"; }

// An unknown name makes at() throw, so it cannot fall back to some default mode.
Rounding mode_named(const std::string& name) {
  static const std::map<std::string, Rounding> modes = {
      {"trunc", Rounding::toward_zero}, {"half_away", Rounding::half_away_from_zero}, {"half_even", Rounding::half_even},
      {"ceil", Rounding::ceiling},      {"floor", Rounding::floor},
  };
  return modes.at(name);
}

// What the engine computes for one vector line, in the line's own result notation.
std::string evaluate(const std::vector<std::string>& f) {
  // The caller has already removed the expected result, so f holds the operation followed by its
  // arguments.
  const std::string& op = f[0];
  if (op == "parse") return shown(Decimal::parse(f[1]));
  if (op == "sci") return shown(Decimal::parse_scientific(f[1]));
  if (op == "add") return shown(operand(f[1]).checked_add(operand(f[2])));
  if (op == "sub") return shown(operand(f[1]).checked_sub(operand(f[2])));
  if (op == "mul") return shown(operand(f[1]).checked_mul(operand(f[2])));
  if (op == "div") return shown(operand(f[1]).checked_div(operand(f[2])));
  // The value comes last here, after mode and places: half_even, 2, 1.245 gives 1.24.
  if (op == "round") {
    return operand(f[3]).round_dp(static_cast<std::uint32_t>(std::stoul(f[2])), mode_named(f[1])).to_string();
  }
  if (op == "rescale") return shown(operand(f[1]).rescale(static_cast<std::uint32_t>(std::stoul(f[2]))));
  if (op == "cmp") {
    const auto c = operand(f[1]) <=> operand(f[2]);
    return c < 0 ? "-1" : (c > 0 ? "1" : "0");
  }
  if (op == "norm") return operand(f[1]).normalize().to_string();
  if (op == "i64") {
    const auto v = operand(f[1]).to_i64();
    return v ? std::to_string(*v) : "NONE";
  }
  // Both conversions from double must agree. If they differ, the returned text contains blanks and
  // so cannot equal the expected field, which is a single word.
  if (op == "dbl") {
    double x = 0;
    std::from_chars(f[1].data(), f[1].data() + f[1].size(), x);
    const std::string direct = shown(Decimal::from_double(x));
    const std::string via_text = shown(Decimal::from_double_text(x));
    return direct == via_text ? direct : direct + " (text road: " + via_text + ")";
  }
  return "unknown operation " + op;
}

TEST(DecimalVectors, MatchPythonDecimalArithmetic) {
  std::ifstream in(vectors_path());
  ASSERT_TRUE(in) << "cannot open " << vectors_path();
  std::map<std::string, int> counts;
  std::vector<std::string> failures;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    // Fields are separated by whitespace, so a vector cannot express empty text or text with
    // blanks.
    for (std::string w; fields >> w;) f.push_back(w);
    // The minimum is an operation, one argument and the result. A shorter line ends the test at
    // once.
    ASSERT_GE(f.size(), 3u) << "line " << line_no;
    const std::string expected = f.back();
    f.pop_back();
    const std::string got = evaluate(f);
    ++counts[f[0]];
    if (got != expected) failures.push_back("line " + std::to_string(line_no) + ": " + line + "  => got " + got);
  }
  // Prints at most 25 mismatches to keep the log short; the size check after it still reports the
  // full number.
  for (std::size_t i = 0; i < failures.size() && i < 25; ++i) ADD_FAILURE() << failures[i];
  EXPECT_EQ(failures.size(), 0u);
  // Every kind of vector is present, so a truncated file cannot pass quietly.
  for (const char* op : {"parse", "sci", "add", "sub", "mul", "div", "round", "rescale", "cmp", "norm", "i64", "dbl"}) {
    // Indexing creates a zero for an operation that did not occur, so a missing kind fails here
    // too. At least 11 lines of each are needed.
    EXPECT_GT(counts[op], 10) << op;
  }
}

}  // namespace
}  // namespace engine::util
