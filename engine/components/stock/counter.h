// `Counter`: the id of one security everywhere in the engine (store key, subscription key, every
// quote request and push): PRODUCT/MARKET/CODE, e.g. IX/HK/HSI or ETF/US/SPY.
//
// A counter is a small (47-byte) trivially copyable value: the text lives inline (at most 32 bytes), the
// product, market and code accessors return slices of it, and the market and region of the middle
// part are worked out once when it is parsed. Equality, ordering and hashing use the text only.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/components/markets/market.h"
#include "engine/components/markets/short_text.h"
#include "engine/components/stock/product_type.h"

namespace engine::components::stock {

// A counter text that does not parse. Its display text is the message: "no prefix (…)",
// "no market (…)" or "counter_id (…)", each holding the whole input text.
struct CounterError {
  std::string message;
};

class Counter {
 public:
  static constexpr std::size_t kMaxSize = 32;

  // The empty counter "--" (`counter_default`): product, market and code parts are all empty and
  // its market and region are other holding "--".
  constexpr Counter() noexcept : size_(2), first_separator_(0), second_separator_(1) {
    text_[0] = '-';
    text_[1] = '-';
  }

  std::string_view text() const noexcept { return {text_, size_}; }
  const markets::Market& market() const noexcept { return market_; }
  const markets::MarketRegion& region() const noexcept { return region_; }
  std::uint8_t first_separator() const noexcept { return first_separator_; }
  std::uint8_t second_separator() const noexcept { return second_separator_; }
  // True for the empty counter.
  bool is_default() const noexcept { return *this == Counter(); }

  // Texts are zero-padded to the full buffer, so equality compares the whole buffer.
  friend bool operator==(const Counter& a, const Counter& b) noexcept {
    return a.size_ == b.size_ && std::memcmp(a.text_, b.text_, kMaxSize) == 0;
  }
  // Byte by byte; a text that is a prefix of the other orders first.
  friend std::strong_ordering operator<=>(const Counter& a, const Counter& b) noexcept {
    return a.text() <=> b.text();
  }

  std::size_t hash() const noexcept;

 private:
  friend std::expected<Counter, CounterError> parse_counter(std::string_view text);
  friend bool parse_counter_into(std::string_view text, Counter& out) noexcept;
  void fill(std::string_view text, std::size_t first, std::size_t second) noexcept;

  char text_[kMaxSize]{};
  std::uint8_t size_;
  std::uint8_t first_separator_;
  std::uint8_t second_separator_;
  markets::Market market_{};
  markets::MarketRegion region_{};
};

static_assert(std::is_trivially_copyable_v<Counter>);

// Splits at the first two "/" (the code part may itself hold "/"), checks the 32-byte limit,
// upper-cases the ASCII letters of the product and market parts and reads the market and region
// of the middle part. Allocates only for an error message.
std::expected<Counter, CounterError> parse_counter(std::string_view text);
// The same parse written into `out`, for a reader filling many counters in place: true for the
// texts `parse_counter` accepts, with the same counter; false, with `out` unspecified, for the
// texts it refuses. Never allocates.
bool parse_counter_into(std::string_view text, Counter& out) noexcept;
// The empty text and "--" give the empty counter; anything else goes through `parse_counter`.
std::expected<Counter, CounterError> counter_from_string(std::string text);
constexpr Counter counter_default() noexcept { return Counter(); }

std::string_view counter_product(const Counter& counter) noexcept;
std::string_view counter_market(const Counter& counter) noexcept;
// The text after the second separator, unchanged.
std::string_view counter_code(const Counter& counter) noexcept;

// The code for display: an HK code of at most 4 ASCII digits is padded on the left with "0" to 5
// (700 gives 00700, the empty code 00000); every other code is unchanged. Never allocates.
using DisplayCode = markets::ShortText<Counter::kMaxSize>;
DisplayCode counter_display_code(const Counter& counter) noexcept;

ProductType counter_product_type(const Counter& counter) noexcept;

inline std::strong_ordering counter_cmp(const Counter& a, const Counter& b) noexcept { return a <=> b; }

}  // namespace engine::components::stock

template <>
struct std::hash<engine::components::stock::Counter> {
  std::size_t operator()(const engine::components::stock::Counter& c) const noexcept { return c.hash(); }
};

// A counter's text form (log lines, messages) is its stored text.
template <>
struct fmt::formatter<engine::components::stock::Counter> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const engine::components::stock::Counter& c, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.text(), ctx);
  }
};

template <>
struct fmt::formatter<engine::components::stock::CounterError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const engine::components::stock::CounterError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
