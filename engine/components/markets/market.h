// The market part of a counter id (`Market`) and the region that groups markets sharing trading
// hours and a time zone (`MarketRegion`). Both are small values that never touch the heap: the
// "other" variant keeps the unrecognised code (at most 4 bytes) inside the value.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "engine/components/markets/short_text.h"

namespace engine::components::markets {

class Market {
 public:
  // The number is the variant's position; nothing outside the process sees it.
  enum class Code : std::uint8_t {
    other = 0, HK, US, SH, SZ, SG, OSL, HAS, AU, JP, UK, DE, CA, MY, PH, KR, TH, ID, TR, KY, EU, PL,
    IT, TW, NA,
  };

  // Other holding "--", the market of the empty counter.
  constexpr Market() noexcept : code_(Code::other), text_(ShortText<4>::pack("--")) {}
  constexpr Market(Code code) noexcept : code_(code) {}
  // Other holding `text`, or the empty text when `text` has more than 4 bytes.
  static constexpr Market other(std::string_view text) noexcept {
    Market m(Code::other);
    m.text_ = ShortText<4>::pack(text);
    return m;
  }

  constexpr Code code() const noexcept { return code_; }
  constexpr bool is_other() const noexcept { return code_ == Code::other; }
  // The held text of an other market (empty for a named one).
  constexpr std::string_view other_text() const noexcept { return text_.view(); }

  friend constexpr bool operator==(const Market& a, const Market& b) noexcept {
    return a.code_ == b.code_ && (a.code_ != Code::other || a.text_ == b.text_);
  }

 private:
  Code code_;
  ShortText<4> text_{};
};

class MarketRegion {
 public:
  enum class Code : std::uint8_t {
    other = 0, HK, US, CN, SG, DE, JP, UK, AU, VAHK, CA, MY, PH, KR, TH, ID, TR, KY, EU, PL, IT, TW,
    NA,
  };

  // Other holding "--" (`market_region_default`).
  constexpr MarketRegion() noexcept : code_(Code::other), text_(ShortText<4>::pack("--")) {}
  constexpr MarketRegion(Code code) noexcept : code_(code) {}
  static constexpr MarketRegion other(std::string_view text) noexcept {
    MarketRegion r(Code::other);
    r.text_ = ShortText<4>::pack(text);
    return r;
  }

  constexpr Code code() const noexcept { return code_; }
  constexpr bool is_other() const noexcept { return code_ == Code::other; }
  constexpr std::string_view other_text() const noexcept { return text_.view(); }

  friend constexpr bool operator==(const MarketRegion& a, const MarketRegion& b) noexcept {
    return a.code_ == b.code_ && (a.code_ != Code::other || a.text_ == b.text_);
  }

 private:
  Code code_;
  ShortText<4> text_{};
};

// Exact, case-sensitive match of the market codes; anything else is other holding the text (or
// the empty text when it is longer than 4 bytes). Never fails.
Market parse_market(std::string_view text) noexcept;
// The code text, or the held text of an other market (possibly empty).
std::string_view market_name(const Market& market) noexcept;

// The region codes plus the aliases "SH", "SZ", "BJ" (CN) and "VA", "OSL", "HAS" (VAHK); anything
// else is other as in `parse_market`. Never fails.
MarketRegion parse_market_region(std::string_view text) noexcept;
std::string_view market_region_name(const MarketRegion& region) noexcept;
constexpr MarketRegion market_region_default() noexcept { return MarketRegion(); }

}  // namespace engine::components::markets

// Maps keyed by market or region treat two other values with the same text as one key: the hash
// is that of the text form.
template <>
struct std::hash<engine::components::markets::Market> {
  std::size_t operator()(const engine::components::markets::Market& m) const noexcept {
    return std::hash<std::string_view>{}(engine::components::markets::market_name(m));
  }
};
template <>
struct std::hash<engine::components::markets::MarketRegion> {
  std::size_t operator()(const engine::components::markets::MarketRegion& r) const noexcept {
    return std::hash<std::string_view>{}(engine::components::markets::market_region_name(r));
  }
};

template <>
struct fmt::formatter<engine::components::markets::Market> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const engine::components::markets::Market& m, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(engine::components::markets::market_name(m), ctx);
  }
};
template <>
struct fmt::formatter<engine::components::markets::MarketRegion> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const engine::components::markets::MarketRegion& r, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(
        engine::components::markets::market_region_name(r), ctx);
  }
};
