// Every answer record declares every key of its table: the field counts of the record tables, and
// their sum over the 26 records (the flattened cash balance counted with its five keys).
#include <gtest/gtest.h>

#include "engine/components/portfolio/api/account_finance.h"
#include "engine/components/portfolio/api/account_overview.h"
#include "engine/components/portfolio/api/account_risk.h"
#include "engine/components/portfolio/api/asset_distribution.h"
#include "engine/components/portfolio/api/fund_bond.h"
#include "engine/components/portfolio/api/margin.h"

namespace engine::components::portfolio::api {
namespace {

// The number of entries in a record's field table, known at compile time and without an instance.
// A flattened member is one entry, however many keys it brings.
template <class R>
constexpr std::size_t fields = util::json::record_fields<R>.size;

TEST(RecordTables, EveryRecordDeclaresItsKeys) {
  // The expected numbers are written by hand, so adding or removing a field of a record means
  // changing its row and the total below.
  const struct {
    const char* name;
    std::size_t declared;
    std::size_t expected;
  } cases[] = {
      {"UTGenerals", fields<UTGenerals>, 3},
      {"UTGeneral", fields<UTGeneral>, 4},
      {"UTHold", fields<UTHold>, 15},
      {"AccountRiskInfo", fields<AccountRiskInfo>, 9},
      {"AccountOverview", fields<AccountOverview>, 7},
      {"AccountOverviewAccount", fields<AccountOverviewAccount>, 15},
      {"CashBalance", fields<CashBalance>, 5},
      {"AccountOverviewStockhold", fields<AccountOverviewStockhold>, 1},
      {"UsOptionHoldings", fields<UsOptionHoldings>, 1},
      {"CryptoHoldings", fields<CryptoHoldings>, 1},
      {"AccountOverviewMmf", fields<AccountOverviewMmf>, 2},
      {"AccountOverviewLiquidation", fields<AccountOverviewLiquidation>, 1},
      {"MMFHolding", fields<MMFHolding>, 7},
      {"AccountOverviewLiquidationList", fields<AccountOverviewLiquidationList>, 5},
      {"StockHold", fields<StockHold>, 33},
      {"CryptoHold", fields<CryptoHold>, 29},
      {"UsOption", fields<UsOption>, 28},
      {"MarginRatio", fields<MarginRatio>, 4},
      {"Outstanding", fields<Outstanding>, 5},
      {"AssetsDistribution", fields<AssetsDistribution>, 4},
      {"ChartItem", fields<ChartItem>, 4},
      {"AccountFinance", fields<AccountFinance>, 9},
      {"AccountFinanceList", fields<AccountFinanceList>, 2},
      {"TradeCreditInfo", fields<TradeCreditInfo>, 3},
      {"CashInfo", fields<CashInfo>, 2},
      // Its own ten keys and the flattened balance.
      {"FullCashBalance", fields<FullCashBalance>, 11},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, so one run names all the records whose count is off.
    EXPECT_EQ(c.declared, c.expected) << c.name;
    total += c.declared;
  }
  // The array has no written bound, so this catches a row dropped or added without thought for the
  // total.
  EXPECT_EQ(std::size(cases), 26u);
  // The rows add up to 210. FullCashBalance counts its flattened balance as one entry, so that 1
  // is taken off and the 5 keys of CashBalance put in its place: 210 - 1 + 5 = 214.
  EXPECT_EQ(total - 1 + fields<CashBalance>, 214u);
  // The three answer wrappers are kept out of the table and the total; one field each makes 3.
  EXPECT_EQ(fields<AccountRiskAnswer> + fields<MarginRatioAnswer> + fields<OutstandingAnswer>, 3u);
}

}  // namespace
}  // namespace engine::components::portfolio::api
