/*
 * Pins down how two socket states merge into one, and how push topic names map to subscription
 * bits. Both merge functions, the export's and the dual event's, are run over all sixteen state
 * pairs against literal tables, so a change to either that alters a result fails on its own. A
 * last sweep and a topic table cover the number conversion and the names that must yield nothing.
 */
#include "binding/ws_js.h"

#include <gtest/gtest.h>

namespace binding {
namespace {

constexpr ConnectionState C = ConnectionState::Opening;
constexpr ConnectionState O = ConnectionState::Open;
constexpr ConnectionState R = ConnectionState::Reconnecting;
constexpr ConnectionState X = ConnectionState::Closed;
// Its order is the index order of every table below, so reordering it silently mislabels the rows
// and columns.
constexpr ConnectionState all[] = {C, O, R, X};

// Rows: binary state; columns: text state (connecting, open, reconnecting, closed).
TEST(WsStateTest, TheExportsCombinationAndItsNumbers) {
  // Closed outranks Reconnecting, which outranks Opening; Open needs both sides open. For example,
  // b=2, t=0 gives R, and b=2, t=3 gives X.
  const ConnectionState combined[4][4] = {
      {C, C, R, X},
      {C, O, R, X},  // binary open: whatever the text socket is
      {R, R, R, X},
      {X, X, X, X},
  };
  // Opening and Reconnecting share 0, so this table alone could not tell them apart.
  const int numbers[4][4] = {
      {0, 0, 0, 3},
      {0, 1, 0, 3},
      {0, 0, 0, 3},
      {3, 3, 3, 3},
  };
  for (int b = 0; b < 4; ++b) {
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(ws_state_combined(all[b], all[t]), combined[b][t]) << b << "," << t;
      EXPECT_EQ(ws_state_number(ws_state_combined(all[b], all[t])), numbers[b][t]) << b << "," << t;
    }
  }
}

TEST(WsStateTest, TheDualEventsCombination) {
  const ConnectionState combined[4][4] = {
      {C, C, R, X},
      {C, O, R, X},
      {R, R, R, X},
      {X, X, X, X},
  };
  for (int b = 0; b < 4; ++b) {
    for (int t = 0; t < 4; ++t) EXPECT_EQ(combine_dual_state(all[b], all[t]), combined[b][t]) << b << "," << t;
  }
  // The export's number for "reconnecting" is 0: it never answers 2.
  for (auto a : all)
    for (auto b : all) EXPECT_NE(ws_state_number(ws_state_combined(a, b)), 2);
}

TEST(PushSubtypeTest, TopicsToSubTypeNumbers) {
  // Matching is exact and case-sensitive, with no prefix match: a topic followed by a counter
  // gives nullopt. Two names share 64, so the mapping cannot be inverted.
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"quote/list", 1},          {"quote/detail", 2},         {"quote/depths", 4},
      {"quote/trades", 8},        {"quote/brokers", 16},       {"quote/pretrades", 32},
      {"quote/posttrades", 64},   {"quote/aftertrades", 64},   {"quote/nighttrades", 128},
      {"quote/total_view", 256},  {"quote/total_view_brief", 512},
      {"quote/sub_market_clear", std::nullopt}, {"quote/sub_market_time", std::nullopt},
      {"rejected", std::nullopt}, {"authenticated", std::nullopt}, {"Quote/detail", std::nullopt},
      {"quote/Detail", std::nullopt}, {"quote/detail/ST/HK/700", std::nullopt}, {"quote/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(push_subtype(type), expected) << type;
}

}  // namespace
}  // namespace binding
