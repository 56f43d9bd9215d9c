/*
 * Translates sets of quote sub types between their forms: flags to display text, topic words to
 * flags, and flags to gateway numbers and back. Output follows bit order, since iterating a
 * `SubTypes` gives its flags lowest bit first. The gateway numbers follow no such order, so the
 * two switches must be changed together.
 */
#include "engine/components/stock/sub_types.h"

#include <array>
#include <bit>
#include <utility>

namespace engine::components::stock {
namespace {

// Indexed by bit position.
constexpr std::array<std::string_view, 10> kFlagNames = {
    "LIST",       "DETAIL",      "DEPTH",      "TRADE",            "BROKER",
    "PRE_TRADE",  "POST_TRADE",  "NIGHT_TRADE", "TOTAL_VIEW",      "TOTAL_VIEW_BRIEF",
};

// Eleven words for ten flags, because "posttrades" and "aftertrades" both give POST_TRADE.
constexpr std::array<std::pair<std::string_view, SubTypes>, 11> kWords = {{
    {"list", SubTypes::LIST},
    {"detail", SubTypes::DETAIL},
    {"trades", SubTypes::TRADE},
    {"pretrades", SubTypes::PRE_TRADE},
    {"posttrades", SubTypes::POST_TRADE},
    {"aftertrades", SubTypes::POST_TRADE},
    {"nighttrades", SubTypes::NIGHT_TRADE},
    {"depths", SubTypes::DEPTH},
    {"brokers", SubTypes::BROKER},
    {"total_view", SubTypes::TOTAL_VIEW},
    {"total_view_brief", SubTypes::TOTAL_VIEW_BRIEF},
}};

}  // namespace

std::string sub_types_text(SubTypes types) {
  if (types.empty()) return "NONE";
  std::string out;
  for (SubTypes flag : types) {
    if (!out.empty()) out.push_back(',');
    // A visited flag has exactly one bit set, so its trailing zeros give its position: PRE_TRADE
    // is 0x20, hence index 5.
    out.append(kFlagNames[static_cast<std::size_t>(std::countr_zero(flag.bits()))]);
  }
  return out;
}

std::expected<SubTypes, SubTypeError> parse_subscription_type(std::string_view word) {
  for (const auto& [text, flag] : kWords) {
    if (text == word) return flag;
  }
  return std::unexpected(SubTypeError{"unknown subscription type"});
}

// The numbers need not ascend: DEPTH, TRADE and BROKER together (0x1c) give 4, 6, 5.
std::vector<std::int32_t> collect_subscribe_types(const Counter& counter, SubTypes types) {
  std::vector<std::int32_t> out;
  for (const SubTypes flag : types) {
    switch (flag.bits()) {
      case 0x1: out.push_back(counter_product(counter) == "OP" ? 3 : 1); break;
      case 0x2: out.push_back(2); break;
      case 0x4: out.push_back(4); break;
      case 0x8: out.push_back(6); break;
      case 0x10: out.push_back(5); break;
      case 0x20: out.push_back(9); break;
      case 0x40: out.push_back(10); break;
      case 0x80: out.push_back(11); break;
      case 0x100: out.push_back(8); break;
      case 0x200: out.push_back(12); break;
      default: break;
    }
  }
  return out;
}

// Repeats and order do not matter, as flags are or-ed in: 3, 2, 7 gives LIST and DETAIL. Both 1
// and 3 become LIST, so going back to numbers needs the counter.
SubTypes sub_types_from_subscribe_types(std::span<const std::int32_t> numbers) {
  SubTypes out;
  for (const std::int32_t n : numbers) {
    switch (n) {
      case 1:
      case 3: out |= SubTypes::LIST; break;
      case 2: out |= SubTypes::DETAIL; break;
      case 4: out |= SubTypes::DEPTH; break;
      case 5: out |= SubTypes::BROKER; break;
      case 6: out |= SubTypes::TRADE; break;
      case 8: out |= SubTypes::TOTAL_VIEW; break;
      case 9: out |= SubTypes::PRE_TRADE; break;
      case 10: out |= SubTypes::POST_TRADE; break;
      case 11: out |= SubTypes::NIGHT_TRADE; break;
      case 12: out |= SubTypes::TOTAL_VIEW_BRIEF; break;
      default: break;
    }
  }
  return out;
}

// Keeps one pair per entry, in order, without joining entries of the same counter; an entry with
// no sub types still yields a pair, with no numbers.
std::vector<SubscriptionPair> subscription_entries_to_pairs(std::span<const SubscriptionEntry> entries) {
  std::vector<SubscriptionPair> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(SubscriptionPair{collect_subscribe_types(e.counter, e.sub_types), std::string(e.counter.text())});
  return out;
}

}  // namespace engine::components::stock
