// `Currency`: the 37 currencies the engine knows by name, plus an other variant that keeps an
// unrecognised code (at most 3 bytes) inside the value. Its external form is always the text.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "engine/components/markets/short_text.h"

namespace engine::components::markets {

class Currency {
 public:
  // The number is the variant's position and never leaves the process.
  enum class Code : std::uint8_t {
    other = 0, HKD, USD, CNH, CNY, SGD, AED, AUD, BGN, BRL, CAD, CHF, CZK, DKK, EUR, GBP, GBX, HUF,
    IDR, ILS, INR, JPY, KRW, KYD, MXN, MYR, NOK, NZD, PHP, PLN, RON, RUB, SAR, SEK, THB, TRY, TWD,
    ZAR,
  };

  // Other holding "--": no chosen currency (`currency_default`).
  constexpr Currency() noexcept : code_(Code::other), text_(ShortText<3>::pack("--")) {}
  constexpr Currency(Code code) noexcept : code_(code) {}
  // Other holding `text`, or the empty text when it is longer than 3 bytes.
  static constexpr Currency other(std::string_view text) noexcept {
    Currency c(Code::other);
    c.text_ = ShortText<3>::pack(text);
    return c;
  }

  constexpr Code code() const noexcept { return code_; }
  constexpr bool is_other() const noexcept { return code_ == Code::other; }
  constexpr std::string_view other_text() const noexcept { return text_.view(); }

  friend constexpr bool operator==(const Currency& a, const Currency& b) noexcept {
    return a.code_ == b.code_ && (a.code_ != Code::other || a.text_ == b.text_);
  }

 private:
  Code code_;
  ShortText<3> text_{};
};

// Exact, case-sensitive match of the 37 codes; anything else is other holding the text (the
// empty text when it is longer than 3 bytes). Never fails.
Currency parse_currency(std::string_view text) noexcept;
// The three letters, or the held text of an other currency (possibly empty).
std::string_view currency_name(const Currency& currency) noexcept;
constexpr Currency currency_default() noexcept { return Currency(); }

}  // namespace engine::components::markets

// Equal texts are one key in maps keyed by currency.
template <>
struct std::hash<engine::components::markets::Currency> {
  std::size_t operator()(const engine::components::markets::Currency& c) const noexcept {
    return std::hash<std::string_view>{}(engine::components::markets::currency_name(c));
  }
};

template <>
struct fmt::formatter<engine::components::markets::Currency> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const engine::components::markets::Currency& c, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(engine::components::markets::currency_name(c),
                                                    ctx);
  }
};
