// `UTGenerals`: the data of "/v1/portfolio/fund_bond/general": an account's fund-like holdings in
// three groups (funds, bonds, others), each a `UTGeneral` with its holdings and three summary
// texts. Unlike the overview's lists the holdings list is strict: one unreadable holding fails the
// whole answer. Null is never a field value here (null data as a whole is the query's business).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/components/portfolio/api/holdings.h"

namespace engine::components::portfolio::api {

struct UTHold {
  std::string counter_id;  // as the back-end writes it, not parsed
  std::string name;
  Currency currency;
  std::string recent_trading_day;
  Decimal amount;
  Decimal recent_profit;
  Decimal holding_profit;
  Decimal sum_recent_profit;
  Decimal holding_units;
  Decimal freeze_units;
  std::string isin;
  std::string close_price;  // the back-end's text
  std::string price_time;
  std::string settled_unavailable;
  std::string unsettle_unavailable;

  friend bool operator==(const UTHold&, const UTHold&) = default;
};

constexpr auto json_record(const UTHold*) {
  using namespace util::json;
  using R = UTHold;
  return record<R>("UTHold", field("counter_id", &R::counter_id), field("name", &R::name),
                   field("currency", &R::currency), field("recent_trading_day", &R::recent_trading_day),
                   field("amount", &R::amount), field("recent_profit", &R::recent_profit),
                   field("holding_profit", &R::holding_profit), field("sum_recent_profit", &R::sum_recent_profit),
                   field("holding_units", &R::holding_units), field("freeze_units", &R::freeze_units),
                   field("isin", &R::isin).optional(), field("close_price", &R::close_price).optional(),
                   field("price_time", &R::price_time).optional(),
                   field("settled_unavailable", &R::settled_unavailable).optional(),
                   field("unsettle_unavailable", &R::unsettle_unavailable).optional());
}

struct UTGeneral {
  std::vector<UTHold> list;
  std::string pending_buy_orders;
  std::string recent_trading_day;
  std::string sold_pending_credit_orders;

  friend bool operator==(const UTGeneral&, const UTGeneral&) = default;
};

constexpr auto json_record(const UTGeneral*) {
  using namespace util::json;
  using R = UTGeneral;
  return record<R>("UTGeneral", field("list", &R::list), field("pending_buy_orders", &R::pending_buy_orders),
                   field("recent_trading_day", &R::recent_trading_day),
                   field("sold_pending_credit_orders", &R::sold_pending_credit_orders));
}

// Every group defaults to the empty group (no holdings, three empty texts).
struct UTGenerals {
  UTGeneral fund_list;
  UTGeneral bond_list;
  UTGeneral other_list;

  friend bool operator==(const UTGenerals&, const UTGenerals&) = default;
};

constexpr auto json_record(const UTGenerals*) {
  using namespace util::json;
  using R = UTGenerals;
  return record<R>("UTGenerals", field("fund_list", &R::fund_list).optional(),
                   field("bond_list", &R::bond_list).optional(), field("other_list", &R::other_list).optional());
}

// A value that is not null (null data is the fund and bond query's own case).
std::expected<UTGenerals, std::string> read_ut_generals(const util::json::Value& value);
std::expected<UTGeneral, std::string> read_ut_general(const util::json::Value& value);
std::expected<std::vector<UTHold>, std::string> read_ut_hold_list(const util::json::Value& value);

}  // namespace engine::components::portfolio::api
