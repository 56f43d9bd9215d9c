// `TradeStatus`: the trading state of a security as the quote gateway reports it. The value is
// the gateway's 32-bit code itself; `trade_status_from_code` keeps the 34 known codes and turns
// every other number into -1 (unknown).
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace engine::components::stock {

enum class TradeStatus : std::int32_t {
  unknown = -1,
  no_register_quote = 0,
  clean = 101,
  open_bid = 102,
  trading = 105,
  noon_closing = 106,
  close_bid = 107,
  closing = 108,
  dark_wait = 110,
  dark_trading = 111,
  dark_closing = 112,
  after_fix = 120,
  half_closing = 121,
  not_opened = 122,
  us_prev = 201,
  us_trading = 202,
  us_after = 203,
  us_closing = 204,
  us_stop = 205,
  us_clean = 206,
  us_night = 207,
  us_prev_market_clean = 209,
  us_after_market_clean = 210,
  refresh = 1000,
  delist = 1001,
  prepare = 1002,
  code_change = 1003,
  stop = 1004,
  will_open = 1005,
  common_suspend = 1006,
  expire = 1007,
  no_quote = 1008,
  united = 1009,
  trading_halt = 1010,
  wait_listing = 1011,
};

// The 35 states in declaration order (unknown first); the quote configuration keys its code
// table by them.
inline constexpr TradeStatus kTradeStatuses[] = {
    TradeStatus::unknown,      TradeStatus::no_register_quote,
    TradeStatus::clean,        TradeStatus::open_bid,
    TradeStatus::trading,      TradeStatus::noon_closing,
    TradeStatus::close_bid,    TradeStatus::closing,
    TradeStatus::dark_wait,    TradeStatus::dark_trading,
    TradeStatus::dark_closing, TradeStatus::after_fix,
    TradeStatus::half_closing, TradeStatus::not_opened,
    TradeStatus::us_prev,      TradeStatus::us_trading,
    TradeStatus::us_after,     TradeStatus::us_closing,
    TradeStatus::us_stop,      TradeStatus::us_clean,
    TradeStatus::us_night,     TradeStatus::us_prev_market_clean,
    TradeStatus::us_after_market_clean, TradeStatus::refresh,
    TradeStatus::delist,       TradeStatus::prepare,
    TradeStatus::code_change,  TradeStatus::stop,
    TradeStatus::will_open,    TradeStatus::common_suspend,
    TradeStatus::expire,       TradeStatus::no_quote,
    TradeStatus::united,       TradeStatus::trading_halt,
    TradeStatus::wait_listing,
};

// The code itself when it names a state; -1 for every other number (103, 104, 109, 113 to 119,
// 208, negatives, …).
TradeStatus trade_status_from_code(std::int32_t code) noexcept;
// "TRADING", "US_PREV", …; "UNKNOWN" for -1. Never fails (a value that did not come through
// `trade_status_from_code` also names "UNKNOWN").
std::string_view trade_status_name(TradeStatus status) noexcept;
constexpr std::int32_t trade_status_code(TradeStatus status) noexcept {
  return static_cast<std::int32_t>(status);
}

}  // namespace engine::components::stock

template <>
struct fmt::formatter<engine::components::stock::TradeStatus> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(engine::components::stock::TradeStatus s, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(engine::components::stock::trade_status_name(s), ctx);
  }
};
