// `SubTypes`: the set of quote sub types (kinds of pushed data) wanted for a counter, and
// `SubscriptionEntry`, the (counter, sub types) pair that subscriptions are added and released in.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/components/stock/counter.h"

namespace engine::components::stock {

// A 16-bit set of ten flags; only the low ten bits are ever set. In JSON it is the number.
class SubTypes {
 public:
  static constexpr std::uint16_t kMask = 0x3ff;

  static const SubTypes LIST;
  static const SubTypes DETAIL;
  static const SubTypes DEPTH;
  static const SubTypes TRADE;
  static const SubTypes BROKER;
  static const SubTypes PRE_TRADE;
  static const SubTypes POST_TRADE;
  static const SubTypes NIGHT_TRADE;
  static const SubTypes TOTAL_VIEW;
  static const SubTypes TOTAL_VIEW_BRIEF;
  static const SubTypes BASIC;   // LIST | DETAIL
  static const SubTypes TRADES;  // TRADE | PRE_TRADE | POST_TRADE | NIGHT_TRADE

  constexpr SubTypes() noexcept = default;
  // Bits 10 to 15 are dropped.
  static constexpr SubTypes from_bits(std::uint16_t bits) noexcept { return SubTypes(bits & kMask); }

  constexpr std::uint16_t bits() const noexcept { return bits_; }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  constexpr bool contains(SubTypes other) const noexcept { return (bits_ & other.bits_) == other.bits_; }
  // The bits of this set that `other` does not hold.
  constexpr SubTypes without(SubTypes other) const noexcept {
    return SubTypes(static_cast<std::uint16_t>(bits_ & ~other.bits_));
  }

  friend constexpr SubTypes operator|(SubTypes a, SubTypes b) noexcept {
    return SubTypes(static_cast<std::uint16_t>(a.bits_ | b.bits_));
  }
  friend constexpr SubTypes operator&(SubTypes a, SubTypes b) noexcept {
    return SubTypes(static_cast<std::uint16_t>(a.bits_ & b.bits_));
  }
  constexpr SubTypes& operator|=(SubTypes o) noexcept { return *this = *this | o; }
  constexpr SubTypes& operator&=(SubTypes o) noexcept { return *this = *this & o; }
  friend constexpr bool operator==(SubTypes, SubTypes) noexcept = default;

  // Visits the set flags one at a time, lowest bit first.
  class iterator {
   public:
    constexpr explicit iterator(std::uint16_t rest) noexcept : rest_(rest) {}
    constexpr SubTypes operator*() const noexcept {
      return SubTypes(static_cast<std::uint16_t>(rest_ & (~rest_ + 1u)));
    }
    constexpr iterator& operator++() noexcept {
      rest_ = static_cast<std::uint16_t>(rest_ & (rest_ - 1u));
      return *this;
    }
    friend constexpr bool operator==(iterator, iterator) noexcept = default;

   private:
    std::uint16_t rest_;
  };
  constexpr iterator begin() const noexcept { return iterator(bits_); }
  constexpr iterator end() const noexcept { return iterator(0); }

 private:
  constexpr explicit SubTypes(std::uint16_t bits) noexcept : bits_(bits) {}
  std::uint16_t bits_ = 0;
};

inline constexpr SubTypes SubTypes::LIST = SubTypes::from_bits(0x1);
inline constexpr SubTypes SubTypes::DETAIL = SubTypes::from_bits(0x2);
inline constexpr SubTypes SubTypes::DEPTH = SubTypes::from_bits(0x4);
inline constexpr SubTypes SubTypes::TRADE = SubTypes::from_bits(0x8);
inline constexpr SubTypes SubTypes::BROKER = SubTypes::from_bits(0x10);
inline constexpr SubTypes SubTypes::PRE_TRADE = SubTypes::from_bits(0x20);
inline constexpr SubTypes SubTypes::POST_TRADE = SubTypes::from_bits(0x40);
inline constexpr SubTypes SubTypes::NIGHT_TRADE = SubTypes::from_bits(0x80);
inline constexpr SubTypes SubTypes::TOTAL_VIEW = SubTypes::from_bits(0x100);
inline constexpr SubTypes SubTypes::TOTAL_VIEW_BRIEF = SubTypes::from_bits(0x200);
inline constexpr SubTypes SubTypes::BASIC = SubTypes::from_bits(0x3);
inline constexpr SubTypes SubTypes::TRADES = SubTypes::from_bits(0xe8);

// The names of the set flags joined by ",", lowest bit first ("LIST,PRE_TRADE"); "NONE" when
// empty.
std::string sub_types_text(SubTypes types);

struct SubTypeError {
  std::string message;
};

// One word of a subscription topic to its single flag, compared exactly: "list", "detail",
// "depths", "trades", "brokers", "pretrades", "posttrades" and "aftertrades", "nighttrades",
// "total_view", "total_view_brief". Anything else fails with "unknown subscription type".
std::expected<SubTypes, SubTypeError> parse_subscription_type(std::string_view word);

struct SubscriptionEntry {
  Counter counter;
  SubTypes sub_types;
  friend bool operator==(const SubscriptionEntry&, const SubscriptionEntry&) = default;
};

// The gateway's subscription numbers of a counter's set flags, lowest flag first: LIST 1 (3 for
// product "OP"), DETAIL 2, DEPTH 4, TRADE 6, BROKER 5, PRE_TRADE 9, POST_TRADE 10,
// NIGHT_TRADE 11, TOTAL_VIEW 8, TOTAL_VIEW_BRIEF 12.
std::vector<std::int32_t> collect_subscribe_types(const Counter& counter, SubTypes types);
// The reverse: 1 and 3 LIST, 2 DETAIL, 4 DEPTH, 5 BROKER, 6 TRADE, 8 TOTAL_VIEW, 9 PRE_TRADE,
// 10 POST_TRADE, 11 NIGHT_TRADE, 12 TOTAL_VIEW_BRIEF; any other number no flag.
SubTypes sub_types_from_subscribe_types(std::span<const std::int32_t> numbers);

// One counter's subscription numbers, as a request carries them.
struct SubscriptionPair {
  std::vector<std::int32_t> types;
  std::string counter_id;
  friend bool operator==(const SubscriptionPair&, const SubscriptionPair&) = default;
};

std::vector<SubscriptionPair> subscription_entries_to_pairs(std::span<const SubscriptionEntry> entries);

}  // namespace engine::components::stock

template <>
struct fmt::formatter<engine::components::stock::SubTypes> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(engine::components::stock::SubTypes t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(engine::components::stock::sub_types_text(t), ctx);
  }
};

// "ST/HK/700:LIST,DETAIL"; a list of entries formats (with fmt/ranges.h) as "[a, b]".
template <>
struct fmt::formatter<engine::components::stock::SubscriptionEntry> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const engine::components::stock::SubscriptionEntry& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "{}:{}", e.counter, e.sub_types);
  }
};

template <>
struct fmt::formatter<engine::components::stock::SubTypeError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const engine::components::stock::SubTypeError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
