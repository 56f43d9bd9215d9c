/*
 * Checks the record type and its compact parts through their public behaviour, then the JSON text
 * made from a record. The first tests cover creation by product and the independence of copies,
 * the next two the packed broker ids and the inline or heap row texts at the lengths where their
 * layout changes. The intrinsic value is compared as text, so its scale counts as well as its
 * amount. The JSON tests compare one new record whole and a filled one by fragments.
 */
#include "engine/components/stock/stock_record.h"

#include <gtest/gtest.h>

#include "engine/components/stock/stock_json.h"

namespace engine::components::stock {
namespace {

// Both helpers take the value without a check, so a mistyped literal ends the test with an
// exception instead of passing on an empty value.
Counter counter(std::string_view text) { return parse_counter(text).value(); }
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

TEST(StockRecord, ProductPicksTheExtraDataKind) {
  struct Case {
    std::string_view counter;
    std::size_t kind;
  };
  // The kind is the variant index: 0 for no terms, 1 for option, 2 for warrant. The lower-case
  // "op" must still give 1 although new_stock_record compares with "OP", so the case depends on
  // the counter yielding an upper-case product.
  for (const auto& c : {Case{"OP/US/AAPL240119C00150000", 1}, Case{"WT/HK/12345", 2}, Case{"ST/HK/700", 0},
                        Case{"op/US/X", 1}, Case{"ETF/US/SPY", 0}, Case{"--", 0}}) {
    // The text "--" is only this table's mark for a default-built counter, which never goes
    // through the parser.
    const Counter ctr = c.counter == "--" ? Counter() : counter(c.counter);
    const Stock s = new_stock_record(ctr);
    EXPECT_EQ(s.extra_data->index(), c.kind) << c.counter;
    EXPECT_EQ(s.counter, ctr);
    EXPECT_EQ(s.trade_status, -1);
    EXPECT_EQ(s.trading.depths_sequence, 0);
    // Reading a session that was never edited must work and show an empty quote.
    EXPECT_TRUE(s.over_night->trades.empty());
  }
}

TEST(StockRecord, ChangingASnapshotLeavesTheOriginal) {
  Stock a = new_stock_record(counter("ST/HK/700"));
  a.stock_data.channel_info["hk"] = ChannelItem{1, true, 0, "x"};
  a.trading.bid_depths.edit().push_back(Depth{1, 2, 3, "1.5"});
  a.trading.trades.edit().push_back(Trade{.sequence_id = 1});
  Stock b = stock_snapshot(a);
  // The channel map is copied with the record, while the row lists are shared until edit()
  // separates them; the changes below go through both ways of copying.
  b.stock_data.channel_info["hk"].sip_status = "y";
  b.stock_data.channel_info["us"] = {};
  b.trading.bid_depths.edit()[0].price = "2";
  b.trading.trades.edit().clear();
  // The size is checked before the lookup below, because operator[] would itself add a missing
  // entry.
  EXPECT_EQ(a.stock_data.channel_info.size(), 1u);
  EXPECT_EQ(a.stock_data.channel_info["hk"].sip_status, "x");
  EXPECT_EQ(a.trading.bid_depths[0].price, "1.5");
  EXPECT_EQ(a.trading.trades.size(), 1u);
}

// Broker ids come back as they went in, whatever their lengths (a length from 128 takes two
// bytes, from 16384 three); equal lists are equal packed, and a list never equals a shorter one.
TEST(StockRecord, BrokerIdsKeepEveryIdInOrder) {
  // The lengths sit on both sides of each step in the length prefix: 127 fits seven bits, 128
  // needs a second byte, 16384 a third. The last list holds bytes that look like prefixes, which
  // must be skipped by count and not interpreted.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {""},
      {"1234", "5678", "9012"},
      {"", "a", ""},
      {std::string(127, 'x'), std::string(128, 'y'), "z"},
      {std::string(16383, 'p'), std::string(16384, 'q')},
      {std::string("\0\x80\xff", 3)},
  };
  for (const auto& ids : lists) {
    const BrokerIds packed(ids);
    EXPECT_EQ(packed.to_vector(), ids);
    EXPECT_EQ(packed, ids);
    EXPECT_EQ(packed, BrokerIds(ids.begin(), ids.end()));
    // A list holding one empty id is not empty: it packs to a single zero length byte.
    EXPECT_EQ(packed.empty(), ids.empty());
  }
  EXPECT_EQ((BrokerIds{"1234", "5678"}), (std::vector<std::string>{"1234", "5678"}));
  EXPECT_NE((BrokerIds{"1234", "5678"}), (BrokerIds{"1234"}));
  // The prefixes keep the id borders: the first list packs as 2, "12", 2, "34" and the second as
  // 4, "1234", though the letters are the same.
  EXPECT_NE((BrokerIds{"12", "34"}), (BrokerIds{"1234"}));
}

// Row texts of every length come back whole through copies, moves and assignments; the short
// ones live inside the value, the long ones in a block of their own.
TEST(StockRecord, RowTextsKeepTheirBytes) {
  // Fourteen bytes is the longest text kept inline and fifteen the shortest that takes a block.
  // The last text contains the byte value that marks a block, which must count as plain content
  // anywhere but in the tag byte.
  for (const std::string& text : {std::string(), std::string("1.5"), std::string(14, '9'), std::string(15, '8'),
                                  std::string(300, '7'), std::string("\0\x7f", 2)}) {
    RowText a(text);
    EXPECT_EQ(a.view(), text);
    RowText copy = a;
    RowText moved = std::move(a);
    EXPECT_EQ(copy, text);
    EXPECT_EQ(moved, text);
    // The move copies the raw bytes, pointer included, so the source has to drop its tag or both
    // destructors would free the same block.
    EXPECT_TRUE(a.empty());  // NOLINT: a moved-from text is empty
    RowText assigned("x");
    assigned = copy;
    EXPECT_EQ(assigned, copy);
    // Move assignment swaps, so the temporary leaves with the old bytes and frees their block if
    // there was one.
    assigned = RowText(std::string(40, 'z'));
    EXPECT_EQ(assigned, std::string(40, 'z'));
    assigned = moved;
    EXPECT_EQ(static_cast<std::string>(assigned), text);
  }
  // Equality is by text and not by number, so trailing zeros make a difference.
  EXPECT_NE(RowText("1.50"), RowText("1.5"));
}

TEST(StockRecord, OptionIntrinsicValue) {
  struct Case {
    std::string_view direction;
    std::optional<std::string_view> strike;
    std::optional<std::string_view> price;
    std::optional<std::string_view> want;
  };
  // Strike and price order decides the sign: the empty direction is a put, so 12 - 11.25 gives
  // 0.75, while the put at 10.5 and 11.25 gives -0.75 and is raised to 0.00.
  const Case cases[] = {
      {"C", "10", "12.30", "2.30"},
      {"c", "10", "12.30", "0.00"},   // lower case counts as a put
      {"P", "10.5", "11.25", "0.00"},
      {"", "12", "11.25", "0.75"},    // empty direction: a put
      {"PUT/CALL", "10", "12", "2"},  // "C" anywhere
      {"C", "10", "10", "0"},
      {"C", "0", "3.1", "3.1"},       // a zero strike leaves the price as it stands
      {"P", "0", "3.1", "0.0"},
      {"C", std::nullopt, "1", std::nullopt},
      {"C", "1", std::nullopt, std::nullopt},
      // The difference leaves the decimal range: no value, no fault.
      {"C", "-79228162514264337593543950335", "79228162514264337593543950335", std::nullopt},
  };
  for (const auto& c : cases) {
    OptionData o;
    o.direction = c.direction;
    if (c.strike) o.strike_price = dec(*c.strike);
    const OptDecimal price = c.price ? OptDecimal(dec(*c.price)) : std::nullopt;
    const OptDecimal got = option_intrinsic_value(o, price);
    // Stopping here on a mismatch keeps the block below from reading an absent expected value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.direction << " " << c.strike.value_or("-");
    if (got) {
      EXPECT_EQ(got->to_string(), *c.want) << c.direction << " " << *c.strike << " " << *c.price;
    }
  }
}

TEST(StockJson, NewOptionRecord) {
  const Stock s = new_stock_record(counter("OP/US/X"));
  // All three sessions of a new record print alike, and only the data member appears: book, broker
  // queues, trades and sequences are not part of the text.
  const std::string quote =
      R"({"data":{"last_done":null,"last_done_time":0,"sub_status":0,"timestamp":0,"sequence":0,"amount":0,)"
      R"("balance":null,"rise":0,"fall":0,"flatline":0,"inflow":null,"avg_price":null,"prev_close":null,"open":"",)"
      R"("high":null,"low":null,"update_kline":false,"volume_rate":null}})";
  // The whole text is compared, which fixes the member order and the empty forms: null for an
  // absent decimal, "0" for a plain one, "" for an empty counter.
  const std::string want =
      R"({"counter":"OP/US/X","trade_status":-1,"stock_data":{"year_high":null,"year_low":null,"limit_up":"",)"
      R"("limit_down":"","ah_premium":null,"depth_rate":"","lowest":"","highest":"","prev_year_close":null,"unit":0,)"
      R"("stock_template":0,"factor_a":null,"factor_b":null,"ten_day_prev_close":null,"five_minutes_rise":"",)"
      R"("latency":false,"sub_market":"","tags":[],"eps":null,"eps_ttm":null,"eps_forecast":null,"total_shares":"0",)"
      R"("circulating_shares":"0","dps":"","bps":null,"dps_rate":null,"hk_shares":"0","industry_counter_id":"",)"
      R"("industry_name":"","stock_name":"","twenty_day_prev_close":null,"market_cap":null,"currency":"",)"
      R"("dividend_yield":"","available_levels":[],"exchange":"","one_week_prev_close":null,)"
      R"("one_month_prev_close":null,"six_month_prev_close":null,"one_year_prev_close":null,)"
      R"("three_year_prev_close":null,"ipo_price":"","cnconnect_neue":0,"short_sell":false,"ticker_size":"",)"
      R"("channel_info":{},"base_large_balance":"","first_kline_timestamp":0,"stock_derivatives":[],)"
      R"("adr_rate":null,"close":"","upgrade":0,"show_kline_type":0,"constituent_stock":0,"amount_precision":0,)"
      R"("support_overnight":false},"extra_data":{"type":"option","day_to_expire":0,"strike_price":null,)"
      R"("expire_date":"","open_interest":"0","contract_multiplier":"","contract_type":"","contract_size":"",)"
      R"("implied_volatility":null,"direction":"","underlying_counter_id":null,"historical_volatility":null,)"
      R"("dividend_to_expire":null,"bid_volume":0,"bid_price":null,"ask_volume":0,"ask_price":null},)"
      R"("trading":)" + quote + R"(,"pre_post":)" + quote + R"(,"over_night":)" + quote + "}";
  EXPECT_EQ(stock_to_json(s), want);
}

TEST(StockJson, FilledRecordParts) {
  Stock s = new_stock_record(counter("WT/HK/1"));
  s.stock_data.year_high = dec("1.50");
  s.stock_data.ah_premium = NewAhPremium{counter("ST/SH/600000"), dec("7.1"), std::nullopt};
  s.stock_data.adr_rate = NewAdrRate{Counter(), "0.5"};
  // The key needs escaping in JSON, and it is added before "a" although "a" is expected first, so
  // the output order cannot come from insertion.
  s.stock_data.channel_info["b\"x"] = ChannelItem{1, true, -2, "s"};
  s.stock_data.channel_info["a"] = ChannelItem{};
  s.stock_data.tags = {"x", "y"};
  // The extremes of both integer types must print digit for digit, which a detour through a double
  // would lose.
  s.trading.data.amount = UINT64_MAX;
  s.trading.data.rise = INT64_MIN;
  s.trading.trades.edit().push_back(Trade{});
  // std::get throws for another kind, so this line needs the WT product chosen above.
  std::get<WarrantData>(s.extra_data.edit()).underlying_counter_id = counter("ST/HK/700");
  const std::string json = stock_to_json(s);
  for (std::string_view part : {
           R"("year_high":"1.50")",
           R"("ah_premium":{"counter_id":"ST/SH/600000","last_done":"7.1","prev_close":null})",
           R"("adr_rate":{"counter_id":"","rate":"0.5"})",
           R"("channel_info":{"a":{"tradeable":0,"margin":false,"restricted":0,"sip_status":""},)"
           R"("b\"x":{"tradeable":1,"margin":true,"restricted":-2,"sip_status":"s"}})",
           R"("tags":["x","y"])",
           R"("extra_data":{"type":"warrant","day_to_expire":0,"strike_price":null,"expire_date":"",)"
           R"("underlying_counter_id":"ST/HK/700","implied_volatility":null)",
           R"("amount":18446744073709551615,)",
           R"("rise":-9223372036854775808,)",
       }) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  // One trade was added above, so its absence here shows that trades are left out and not merely
  // empty.
  EXPECT_EQ(json.find("trades"), std::string::npos);
}

}  // namespace
}  // namespace engine::components::stock
