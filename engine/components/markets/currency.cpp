/*
 * Turns currency codes into `Currency` values and back through one name table, whose positions
 * must match the numbers of `Currency::Code`: GBP is code 15 and entry 15.
 */
#include "engine/components/markets/currency.h"

#include <array>

namespace engine::components::markets {
namespace {

// Indexed by the code; entry 0 (other) is never matched.
constexpr std::array<std::string_view, 38> kCurrencyNames = {
    "",    "HKD", "USD", "CNH", "CNY", "SGD", "AED", "AUD", "BGN", "BRL", "CAD", "CHF", "CZK",
    "DKK", "EUR", "GBP", "GBX", "HUF", "IDR", "ILS", "INR", "JPY", "KRW", "KYD", "MXN", "MYR",
    "NOK", "NZD", "PHP", "PLN", "RON", "RUB", "SAR", "SEK", "THB", "TRY", "TWD", "ZAR",
};

}  // namespace

Currency parse_currency(std::string_view text) noexcept {
  if (text.size() == 3) {
    for (std::size_t i = 1; i < kCurrencyNames.size(); ++i) {
      if (kCurrencyNames[i] == text) return Currency(static_cast<Currency::Code>(i));
    }
  }
  return Currency::other(text);
}

std::string_view currency_name(const Currency& currency) noexcept {
  // This view points into `currency` itself, so it is valid only while that value lives; the names
  // below are literals and last for the whole run.
  if (currency.is_other()) return currency.other_text();
  return kCurrencyNames[static_cast<std::size_t>(currency.code())];
}

}  // namespace engine::components::markets
