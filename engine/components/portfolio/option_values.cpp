// Built with -ffp-contract=off (CMakeLists.txt): a fused multiply-add in `a + b` or
// `d1 - sigma * sqrtT` rounds once instead of twice and changes the last bit on targets that have
// one, which would make the displayed greeks differ between builds.
#include "engine/components/portfolio/option_values.h"

#include <cmath>
#include <limits>

namespace engine::components::portfolio {

namespace {
// The doubles nearest to sqrt(2) and sqrt(2 pi), written out: evaluating sqrt(2.0 * pi) in double
// precision gives 2.5066282746310002, one unit short.
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt2Pi = 2.5066282746310007;
}  // namespace

double bs_d1(const OptionPricingInputs& in) noexcept {
  const double a = std::log(in.spot / in.strike);
  const double b = (in.volatility * in.volatility * 0.5 + in.rate) * in.years;
  const double denominator = in.volatility * in.sqrt_years;
  return (a + b) / denominator;
}

double bs_d2(const OptionPricingInputs& in) noexcept {
  const double spread = in.volatility * in.sqrt_years;
  return bs_d1(in) - spread;
}

double normal_cdf(double x) noexcept {
  const double z = (0.0 - x) / kSqrt2;
  if (std::isnan(z)) return std::numeric_limits<double>::quiet_NaN();
  if (z >= std::numeric_limits<double>::infinity()) return 0.0;
  if (z <= -std::numeric_limits<double>::infinity()) return 1.0;
  return 0.5 * std::erfc(z);
}

double normal_pdf_d1(const OptionPricingInputs& in) noexcept {
  const double x = bs_d1(in);
  return std::exp(x * (-0.5 * x)) / kSqrt2Pi;
}

}  // namespace engine::components::portfolio
