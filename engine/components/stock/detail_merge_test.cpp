/*
 * Checks the detail merges by turning their change lists into "group:field" texts and comparing
 * these with exact lists, so that both the recorded fields and their order are fixed.
 * `full_detail()` builds one filled stock answer; a first merge of it must record 77 changes, and
 * a second merge of an equal answer only the sides that always merge. The comparison cases each
 * edit one member of that answer before merging it over a base record. The last test checks which
 * records take option and warrant terms.
 */
#include "engine/components/stock/detail_merge.h"

#include <gtest/gtest.h>

namespace engine::components::stock {
namespace {

Counter counter(std::string_view text) { return parse_counter(text).value(); }
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

// Keeps the order of the changes, so the tests can compare position by position. A change of `eps`
// in group 3 becomes "3:eps".
std::vector<std::string> names(const StockChanges& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(std::to_string(c.group) + ":" + std::string(c.field));
  return out;
}

// Each call builds an equal answer, because `n` starts again at 1. A test can therefore merge it
// twice, or merge an edited one over a base.
StockDetailFields full_detail() {
  StockDetailFields f;
  int n = 1;
  // Both makers advance the same `n`, so no two generated values repeat: `eps` gets 11 at scale 1,
  // which is 1.1, `eps_ttm` gets 2.2 and `depth_rate` "t3". The comma operator evaluates left to
  // right, which fixes this order.
  auto d = [&n] { return OptDecimal(Decimal::from_scaled(n++ * 11, 1)); };
  auto t = [&n] { return "t" + std::to_string(n++); };
  f.trade_status = 105, f.latency = true, f.eps = d(), f.eps_ttm = d(), f.depth_rate = t(), f.year_high = d();
  f.year_low = d(), f.lowest = t(), f.highest = t(), f.total_shares = 5, f.circulating_shares = 6;
  f.dividend_yield = t(), f.bps = d(), f.limit_up = t(), f.limit_down = t();
  f.ah_premium = NewAhPremium{counter("ST/SH/600000"), d(), d()};
  f.factor_a = d(), f.factor_b = d(), f.unit = 100, f.dps_rate = d(), f.upgrade = 2, f.available_levels = {"L1"};
  f.prev_year_close = d(), f.currency = "HKD", f.exchange = "SEHK", f.hk_shares = 7, f.eps_forecast = d();
  f.market_cap = d(), f.stock_name = t(), f.tpl = 3, f.short_sell = true, f.ticker_size = t();
  f.channel_info = {{"a", ChannelItem{1, true, 0, "x"}}, {"b", ChannelItem{}}};
  f.industry_counter_id = counter("BK/HK/IT"), f.industry_name = t(), f.show_kline_type = 1;
  f.base_large_balance = t(), f.sub_market = t(), f.tags = {"x"}, f.first_kline_timestamp = 9;
  f.stock_derivatives = {"WT"}, f.adr_rate = NewAdrRate{counter("ST/US/BABA"), "8"}, f.cnconnect_neue = 1;
  f.constituent_stock = 1, f.amount_precision = 2, f.support_overnight = true;
  // The broker sides and the overnight depths stay empty, yet their changes are expected, since a
  // side is recorded whatever it holds.
  f.bid_depths = {Depth{1, 1, 1, "1"}};
  f.last_done = d(), f.open = t(), f.prev_close = d(), f.high = d(), f.low = d(), f.amount = 10, f.balance = d();
  f.timestamp = 11, f.volume_rate = d(), f.inflow = d(), f.rise = 1, f.fall = 2, f.flatline = 3, f.sub_status = 4;
  f.market_price = d(), f.market_timestamp = 12, f.market_amount = 13, f.market_balance = d(), f.market_high = d();
  f.market_low = d(), f.pretrade_close = d();
  f.overnight_price = OvernightPrice{d(), d(), d(), d(), 14, d(), 15};
  return f;
}

TEST(DetailMerge, StockDetailEveryFieldThenNone) {
  Stock s = new_stock_record(counter("ST/HK/700"));
  const auto changes = names(merge_stock_detail(full_detail(), s));
  // A field added to the merge moves this count and the positions below: 46 changes come before
  // "5:brokers", and the last 8 belong to group 7.
  ASSERT_EQ(changes.size(), 77u);
  EXPECT_EQ(changes.front(), "2:trade_status");
  EXPECT_EQ(changes[45], "3:support_overnight");
  EXPECT_EQ((std::vector<std::string>(changes.begin() + 46, changes.begin() + 49)),
            (std::vector<std::string>{"5:brokers", "5:depths", "5:last_done"}));
  EXPECT_EQ((std::vector<std::string>(changes.end() - 8, changes.end())),
            (std::vector<std::string>{"7:last_done", "7:high", "7:low", "7:prev_close", "7:amount", "7:balance",
                                      "7:timestamp", "7:depths"}));
  EXPECT_EQ(s.stock_data.channel_info.size(), 2u);
  EXPECT_EQ(s.stock_data.stock_template, 3);
  // `market_timestamp` is 12 in the answer and 11 is the plain `timestamp`, so this shows which of
  // them reaches the pre_post session.
  EXPECT_EQ(s.pre_post->data.timestamp, 12);

  EXPECT_EQ(names(merge_stock_detail(full_detail(), s)),
            (std::vector<std::string>{"5:brokers", "5:depths", "7:depths"}));
}

TEST(DetailMerge, StockDetailComparisons) {
  Stock base = new_stock_record(counter("ST/HK/700"));
  merge_stock_detail(full_detail(), base);
  struct Case {
    const char* name;
    void (*edit)(StockDetailFields&);
    // The changes expected besides the three that every stock merge records.
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"absent eps", [](StockDetailFields& f) { f.eps.reset(); }, {"3:eps"}},
      {"same eps at another scale", [](StockDetailFields& f) { f.eps = dec("1.100"); }, {}},
      {"text at another scale", [](StockDetailFields& f) { f.limit_up = f.limit_up + ".0"; }, {"3:limit_up"}},
      {"channel map built in another order",
       [](StockDetailFields& f) {
         ChannelInfo other;
         other["b"] = ChannelItem{};
         other["a"] = ChannelItem{1, true, 0, "x"};
         f.channel_info = std::move(other);
       },
       {}},
      {"channel item member", [](StockDetailFields& f) { f.channel_info["b"].margin = true; }, {"3:channel_info"}},
      {"adr rate text", [](StockDetailFields& f) { f.adr_rate->rate = "8.0"; }, {"3:adr_rate"}},
      {"adr rate absent", [](StockDetailFields& f) { f.adr_rate.reset(); }, {"3:adr_rate"}},
      {"ah premium counter", [](StockDetailFields& f) { f.ah_premium->counter_id = counter("ST/SZ/000001"); },
       {"3:ah_premium"}},
      {"no overnight price", [](StockDetailFields& f) { f.overnight_price.reset(); }, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy; otherwise an edit merged by one case would show up as a
    // change in the next.
    Stock s = stock_snapshot(base);
    StockDetailFields f = full_detail();
    c.edit(f);
    auto got = names(merge_stock_detail(std::move(f), s));
    std::vector<std::string> want = c.extra;
    for (std::string always : {"5:brokers", "5:depths", "7:depths"}) {
      auto it = std::ranges::find(got, always);
      // Stops the test before `erase` could be given the end iterator.
      ASSERT_NE(it, got.end()) << c.name;
      // Removes one entry only, so a side recorded twice would be left over and fail the
      // comparison below.
      got.erase(it);
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST(DetailMerge, OptionAndWarrantGuards) {
  OptionDetailRecord o;
  o.trade_status = 105;
  o.amount = 3;
  o.strike_price = dec("10");
  o.direction = "C";
  Stock st = new_stock_record(counter("ST/US/X"));
  // A copy is passed because the merge takes over the texts and lists of its argument, and `o` is
  // merged twice more.
  EXPECT_EQ(names(merge_option_detail(OptionDetailRecord(o), st)),
            (std::vector<std::string>{"2:trade_status", "5:depths", "5:amount"}));
  Stock op = new_stock_record(counter("OP/US/X"));
  EXPECT_EQ(names(merge_option_detail(OptionDetailRecord(o), op)),
            (std::vector<std::string>{"2:trade_status", "5:depths", "5:amount", "4:strike_price", "4:direction"}));
  EXPECT_EQ(names(merge_option_detail(OptionDetailRecord(o), op)), (std::vector<std::string>{"5:depths"}));

  Stock wt = new_stock_record(counter("WT/HK/1"));
  // Stores an underlying first, so that the absent one in `w` has something to clear.
  std::get<WarrantData>(wt.extra_data.edit()).underlying_counter_id = counter("ST/HK/700");
  WarrantDetailRecord w;
  // On the new warrant record this gives no status change, but the same -1 is recorded on `op`
  // below, which holds 105.
  w.trade_status = -1;
  EXPECT_EQ(names(merge_warrant_detail(WarrantDetailRecord(w), wt)),
            (std::vector<std::string>{"5:brokers", "5:depths", "4:underlying_counter_id"}));
  EXPECT_FALSE(std::get<WarrantData>(*wt.extra_data).underlying_counter_id);
  // Set so that the option record has a warrant term to leave out. The "5:amount" expected there
  // is the stored 3 going back to 0.
  w.min_trading_unit = 5;
  // The option record takes the common and trading fields but no warrant term.
  EXPECT_EQ(names(merge_warrant_detail(WarrantDetailRecord(w), op)),
            (std::vector<std::string>{"2:trade_status", "5:brokers", "5:depths", "5:amount"}));
}

}  // namespace
}  // namespace engine::components::stock
