// The market part of a counter id (`Market`) and the region that groups markets sharing trading
// hours and a time zone (`MarketRegion`). Both are small values that never touch the heap: the
// "other" variant keeps the unrecognised code (at most 4 bytes) inside the value.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace engine::components::markets {

// The shared shape of `Market` and `MarketRegion`: a one-byte code and, for the other variant,
// the unrecognised text (at most 4 bytes) held inline. The 8 bytes are canonical (a named code
// holds no text, unused bytes are zero), so a whole value can be built in a register from one
// 64-bit word and two values compare as one word.
template <class CodeEnum>
class CodedText {
 public:
  using Code = CodeEnum;

  // Other holding "--".
  constexpr CodedText() noexcept : CodedText(other("--")) {}
  constexpr CodedText(Code code) noexcept : code_(code) {}
  // Other holding `text`, or the empty text when it has more than 4 bytes.
  static constexpr CodedText other(std::string_view text) noexcept {
    CodedText out(Code{});
    if (text.size() <= 4) {
      for (std::size_t i = 0; i < text.size(); ++i) out.text_[i] = text[i];
      out.size_ = static_cast<std::uint8_t>(text.size());
    }
    return out;
  }

  constexpr Code code() const noexcept { return code_; }
  constexpr bool is_other() const noexcept { return code_ == Code{}; }
  // The held text of an other value (empty for a named one).
  constexpr std::string_view other_text() const noexcept { return {text_, size_}; }

  friend constexpr bool operator==(const CodedText&, const CodedText&) noexcept = default;

  // Builds the value from its packed form: text bytes in bits 0-31 (first byte lowest), the text
  // length in bits 32-39 and the code in bits 40-47. For the parsers only.
  static CodedText from_packed(std::uint64_t packed) noexcept { return std::bit_cast<CodedText>(packed); }

 private:
  char text_[4]{};
  std::uint8_t size_ = 0;
  Code code_{};
  std::uint8_t unused_[2]{};
};

enum class MarketCode : std::uint8_t {
  other = 0, HK, US, SH, SZ, SG, OSL, HAS, AU, JP, UK, DE, CA, MY, PH, KR, TH, ID, TR, KY, EU, PL,
  IT, TW, NA,
};

enum class RegionCode : std::uint8_t {
  other = 0, HK, US, CN, SG, DE, JP, UK, AU, VAHK, CA, MY, PH, KR, TH, ID, TR, KY, EU, PL, IT, TW,
  NA,
};

// The market part of a counter id as written. The number is the variant's position; nothing
// outside the process sees it.
using Market = CodedText<MarketCode>;
// The coarser region that groups markets sharing trading hours and a time zone. Its default is
// other holding "--" (`market_region_default`).
using MarketRegion = CodedText<RegionCode>;

static_assert(sizeof(Market) == 8 && std::is_trivially_copyable_v<Market>);
static_assert(std::endian::native == std::endian::little, "the packed form assumes little-endian bytes");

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
