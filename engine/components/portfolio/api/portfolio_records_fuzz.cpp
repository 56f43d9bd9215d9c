// Fuzz target: every portfolio answer record read from arbitrary JSON text.
//
// Checks beyond "no crash": a record either reads whole or gives a non-empty error text, and a
// record that reads is read again to the same value from its own parsed text (reading is a pure
// function of the value).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/components/portfolio/api/account_finance.h"
#include "engine/components/portfolio/api/account_overview.h"
#include "engine/components/portfolio/api/account_risk.h"
#include "engine/components/portfolio/api/asset_distribution.h"
#include "engine/components/portfolio/api/fund_bond.h"
#include "engine/components/portfolio/api/margin.h"
#include "engine/log/log.h"
#include "engine/util/json/parse.h"

namespace {

namespace json = engine::util::json;
namespace api = engine::components::portfolio::api;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "portfolio_records_fuzz: %s\n", what);
  std::fprintf(stderr, "input: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

template <class T>
void read_twice(const json::Value& value, std::string_view text) {
  auto first = json::read_value<T>(value);
  if (!first) {
    if (first.error().empty()) fail("read error without text", text);
    return;
  }
  auto second = json::read_value<T>(value);
  if (!second || !(*second == *first)) fail("reading the same value twice differs", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = json::parse(text);
  if (!parsed) return 0;
  const json::Value& v = *parsed;
  read_twice<api::AccountOverview>(v, text);
  read_twice<api::UTGenerals>(v, text);
  read_twice<std::vector<api::AccountRiskInfo>>(v, text);
  (void)json::read_value<api::AccountRiskAnswer>(v);
  read_twice<std::vector<api::MarginRatio>>(v, text);
  read_twice<api::OutstandingMap>(v, text);
  (void)json::read_value<api::MarginRatioAnswer>(v);
  (void)json::read_value<api::OutstandingAnswer>(v);
  read_twice<api::AssetsDistribution>(v, text);
  read_twice<api::AccountFinance>(v, text);
  read_twice<api::TradeCreditInfo>(v, text);
  read_twice<api::CashInfo>(v, text);
  read_twice<api::StockHold>(v, text);
  read_twice<api::CryptoHold>(v, text);
  read_twice<api::UsOption>(v, text);
  read_twice<api::FullCashBalance>(v, text);
  (void)api::read_risk_level(v);
  (void)api::read_time_of_day(v);
  (void)api::read_decimal_standard(v);
  (void)api::read_trade_status_lenient(v);
  return 0;
}
