/*
 * Turns a gateway code into a TradeStatus and a TradeStatus into its upper-case name. A new code
 * has to be added to the enum, to the ranges in the first function and to the switch in the
 * second; if the ranges miss it, it arrives as unknown however well it is named.
 */
#include "engine/components/stock/trade_status.h"

namespace engine::components::stock {

TradeStatus trade_status_from_code(std::int32_t code) noexcept {
  // The ranges cover just the codes that have an enumerator, and the gaps between them matter: 108
  // and 110 pass, while 109 gives unknown. The cast alone would not refuse anything, as the enum
  // can hold any 32-bit value. -1 is not listed, but gives unknown all the same.
  const bool known = code == 0 || code == 101 || code == 102 || (code >= 105 && code <= 108) ||
                     (code >= 110 && code <= 112) || (code >= 120 && code <= 122) ||
                     (code >= 201 && code <= 207) || code == 209 || code == 210 ||
                     (code >= 1000 && code <= 1011);
  return known ? static_cast<TradeStatus>(code) : TradeStatus::unknown;
}

std::string_view trade_status_name(TradeStatus status) noexcept {
  // There is no default case, so compilers that check enum switches can warn when an enumerator
  // has no name here.
  switch (status) {
    case TradeStatus::unknown: return "UNKNOWN";
    case TradeStatus::no_register_quote: return "NO_REGISTER_QUOTE";
    case TradeStatus::clean: return "CLEAN";
    case TradeStatus::open_bid: return "OPEN_BID";
    case TradeStatus::trading: return "TRADING";
    case TradeStatus::noon_closing: return "NOON_CLOSING";
    case TradeStatus::close_bid: return "CLOSE_BID";
    case TradeStatus::closing: return "CLOSING";
    case TradeStatus::dark_wait: return "DARK_WAIT";
    case TradeStatus::dark_trading: return "DARK_TRADING";
    case TradeStatus::dark_closing: return "DARK_CLOSING";
    case TradeStatus::after_fix: return "AFTER_FIX";
    case TradeStatus::half_closing: return "HALF_CLOSING";
    case TradeStatus::not_opened: return "NOT_OPENED";
    case TradeStatus::us_prev: return "US_PREV";
    case TradeStatus::us_trading: return "US_TRADING";
    case TradeStatus::us_after: return "US_AFTER";
    case TradeStatus::us_closing: return "US_CLOSING";
    case TradeStatus::us_stop: return "US_STOP";
    case TradeStatus::us_clean: return "US_CLEAN";
    case TradeStatus::us_night: return "US_NIGHT";
    case TradeStatus::us_prev_market_clean: return "US_PREV_MARKET_CLEAN";
    case TradeStatus::us_after_market_clean: return "US_AFTER_MARKET_CLEAN";
    case TradeStatus::refresh: return "REFRESH";
    case TradeStatus::delist: return "DELIST";
    case TradeStatus::prepare: return "PREPARE";
    case TradeStatus::code_change: return "CODE_CHANGE";
    case TradeStatus::stop: return "STOP";
    case TradeStatus::will_open: return "WILL_OPEN";
    case TradeStatus::common_suspend: return "COMMON_SUSPEND";
    case TradeStatus::expire: return "EXPIRE";
    case TradeStatus::no_quote: return "NO_QUOTE";
    case TradeStatus::united: return "UNITED";
    case TradeStatus::trading_halt: return "TRADING_HALT";
    case TradeStatus::wait_listing: return "WAIT_LISTING";
  }
  // Reached by values cast to the enum without a matching enumerator, such as 109.
  return "UNKNOWN";
}

}  // namespace engine::components::stock
