// The pieces of the European Black-Scholes model from which the portfolio views compute an option
// holding's greeks: d1, d2, the standard normal distribution function and the standard normal
// density at d1. Pure double-precision functions: no state, no allocation, no errors, and no input
// checks (zero or negative inputs follow IEEE 754: infinities and not-a-number).
//
// The results are reproducible bit for bit: every operation runs in the written order and the file
// is built without floating-point contraction (-ffp-contract=off), so no multiply-add is fused
// whatever the target offers; the tests compare against vectors computed the same way.
#pragma once

namespace engine::components::portfolio {

struct OptionPricingInputs {
  double strike = 0;      // K
  double spot = 0;        // S, the underlying's price
  double volatility = 0;  // sigma, per year
  double rate = 0;        // r, per year
  double years = 0;       // T, time to expiry
  double sqrt_years = 0;  // the caller's square root of T, taken as given
};

// (ln(S / K) + (sigma * sigma * 0.5 + r) * T) / (sigma * sqrtT)
double bs_d1(const OptionPricingInputs& in) noexcept;
// bs_d1(in) - sigma * sqrtT
double bs_d2(const OptionPricingInputs& in) noexcept;
// N(x) = 0.5 * erfc(-x / sqrt(2)); NaN for NaN, exactly 1 at +infinity and 0 at -infinity.
double normal_cdf(double x) noexcept;
// The standard normal density at bs_d1(in): exp(d1 * (-0.5 * d1)) / sqrt(2 pi).
double normal_pdf_d1(const OptionPricingInputs& in) noexcept;

}  // namespace engine::components::portfolio
