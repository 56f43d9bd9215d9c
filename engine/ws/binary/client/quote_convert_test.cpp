/*
 * Checks how protobuf quote messages become the stock, option, warrant, candle and trade records
 * that the client keeps. Two builders, stock_row and stock_detail, return a valid message; the
 * table tests edit a fresh one per case, so a failure points at that edit. The tests share no
 * state and may run in any order. Together they pin three outcomes for bad input: a value reads as
 * absent or as a default, a part of the record is dropped, or the whole conversion fails with an
 * exact error text.
 */
#include "engine/ws/binary/client/quote_convert.h"

#include <gtest/gtest.h>

#include <numeric>

#include "engine/proto/messages_impl.h"

namespace engine::ws::binary::client {
namespace {

using components::stock::Decimal;
using components::stock::parse_counter;

// The value() call throws on a text that does not parse, so a mistyped literal fails its test
// instead of comparing against an empty counter.
Counter counter(std::string_view text) { return parse_counter(text).value(); }
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

// Expected numbers are 1 to 52, 100 to 113 and 201 to 211, that is 52 + 14 + 11 = 77, in ascending
// order. The gaps between the runs must never be yielded.
TEST(QuoteFields, IterationGivesTheThreeRunsThenNothingForEver) {
  std::vector<std::int32_t> expected(52);
  std::iota(expected.begin(), expected.end(), 1);
  for (int n = 100; n <= 113; ++n) expected.push_back(n);
  for (int n = 201; n <= 211; ++n) expected.push_back(n);
  ASSERT_EQ(expected.size(), quote_field_count);
  EXPECT_EQ(all_quote_fields(), expected);

  QuoteFieldIter iter;
  for (std::size_t i = 0; i < quote_field_count; ++i) ASSERT_TRUE(next_quote_field(iter));
  // Asked twice on purpose: an exhausted iterator has to stay exhausted and not wrap round to the
  // first field.
  EXPECT_FALSE(next_quote_field(iter));
  EXPECT_FALSE(next_quote_field(iter));
}

// The count and the edge cases work together. The cases probe the ends of the runs 0 to 6, 11 to
// 17, 20 alone and 31 to 35, and 7 + 7 + 1 + 5 gives the twenty. A new template number needs both
// the total and the cases changed.
TEST(QuoteFields, TemplateLookupKnowsExactlyTwentyNumbers) {
  int known = 0;
  // The bool adds 1 for each number found; the range starts below zero and ends past 35 so that
  // stray matches on either side raise the count.
  for (int n = -5; n <= 40; ++n) known += stock_template_lookup(n).has_value();
  EXPECT_EQ(known, 20);
  struct Case {
    std::int32_t number;
    bool known;
  };
  for (auto c : {Case{0, true}, Case{1, true}, Case{6, true}, Case{7, false}, Case{10, false}, Case{11, true},
                 Case{18, false}, Case{19, false}, Case{20, true}, Case{21, false}, Case{30, false}, Case{31, true},
                 Case{35, true}, Case{36, false}, Case{-1, false}, Case{INT32_MIN, false}})
    EXPECT_EQ(stock_template_lookup(c.number).has_value(), c.known) << c.number;
}

// Baseline row that converts with its fields kept. Its values exercise different reading rules:
// last_done becomes a decimal, while open and limit_up stay text, so the "--" there survives.
gw::GetStocksFieldsResponse_Security stock_row(std::string counter_id) {
  gw::GetStocksFieldsResponse_Security row;
  row.set_counter_id(std::move(counter_id));
  row.set_sub_market("MAIN");
  row.add_tags("hot");
  row.set_amount_precision(2);
  row.set_latency(true);
  row.set_support_overnight(true);
  auto& f = *row.mutable_field();
  f.set_trade_status(108);
  f.set_last_done("12.50");
  f.set_open("12.30");
  f.set_limit_up("--");
  f.set_turnover_rate("0.5");
  f.set_rise(3);
  f.set_total_shares(1000);
  f.set_stock_template(gw::TPL_ST);
  f.set_industry_counter_id("IN/HK/BANK");
  f.add_bid_depths()->set_price("12.4");
  return row;
}

TEST(StockRows, ConvertsEveryMemberByItsReadingRule) {
  auto row = convert_stock_rows(stock_row("ST/HK/700")).value();
  EXPECT_EQ(row.counter, counter("ST/HK/700"));
  EXPECT_EQ(row.sub_market, "MAIN");
  EXPECT_EQ(row.tags, std::vector<std::string>{"hot"});
  EXPECT_EQ(row.amount_precision, 2);
  EXPECT_TRUE(row.latency && row.support_overnight);
  ASSERT_TRUE(row.fields);
  const auto& f = *row.fields;
  EXPECT_EQ(f.last_done, dec("12.50"));
  EXPECT_EQ(f.open, "12.30");
  EXPECT_EQ(f.limit_up, "--");
  EXPECT_EQ(f.rise, 3);
  // A list row carries total_shares as an unsigned integer, whereas the detail record further down
  // holds it as a Decimal.
  EXPECT_EQ(f.total_shares, 1000u);
  EXPECT_EQ(f.stock_template, 1);
  EXPECT_EQ(f.industry_counter_id, counter("IN/HK/BANK"));
  ASSERT_EQ(f.bid_depths.size(), 1u);
  EXPECT_EQ(f.bid_depths[0].price, "12.4");
  // Neither member is set by stock_row, so they must come out absent and not as zero.
  EXPECT_FALSE(f.ah_premium);
  EXPECT_FALSE(f.period_backward_adj_factor);
}

// An unknown template number or a malformed industry counter costs the row its fields but not its
// counter, sub market or tags. fetch_stock_list skips rows without fields when merging, so a wrong
// result here decides whether the store is updated.
TEST(StockRows, FieldsAreDroppedOrKeptByTemplateIndustryAndStatus) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; their auto&
    // parameter takes the message type from this signature.
    void (*edit)(gw::GetStocksFieldsResponse_Security&);
    bool has_fields;
  };
  const Case cases[] = {
      {"template 7", [](auto& r) { r.mutable_field()->set_stock_template(static_cast<gw::StockTemplate>(7)); }, false},
      {"template -1", [](auto& r) { r.mutable_field()->set_stock_template(static_cast<gw::StockTemplate>(-1)); },
       false},
      {"industry without slash", [](auto& r) { r.mutable_field()->set_industry_counter_id("BANK"); }, false},
      {"no field message", [](auto& r) { r.clear_field(); }, false},
      {"empty industry", [](auto& r) { r.mutable_field()->set_industry_counter_id(""); }, true},
      {"unknown template 0", [](auto& r) { r.mutable_field()->set_stock_template(gw::TPL_Unknown); }, true},
  };
  for (const auto& c : cases) {
    // Rebuilt for every case, so that one edit cannot leak into the next.
    auto input = stock_row("ST/HK/700");
    c.edit(input);
    auto row = convert_stock_rows(input);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->fields.has_value(), c.has_fields) << c.name;
    EXPECT_EQ(row->sub_market, "MAIN") << c.name;
    EXPECT_EQ(row->tags.size(), 1u) << c.name;
  }
  // An empty industry text is a valid empty counter, unlike "BANK", which is malformed and drops
  // the fields. The option test below differs: there an empty underlying counter reads as absent.
  auto empty_industry = stock_row("ST/HK/700");
  empty_industry.mutable_field()->set_industry_counter_id("");
  EXPECT_EQ(convert_stock_rows(empty_industry)->fields->industry_counter_id, Counter());
}

TEST(StockRows, UnreadableValuesAreAbsentAndStatusIsChecked) {
  for (const char* text : {"", "--", "abc"}) {
    auto input = stock_row("ST/HK/700");
    input.mutable_field()->set_last_done(text);
    input.mutable_field()->set_trade_status(104);
    auto row = convert_stock_rows(input).value();
    EXPECT_FALSE(row.fields->last_done) << text;
    // The status 104 is replaced by -1, yet the fields are kept: a bad status does not drop them
    // as a bad template does.
    EXPECT_EQ(row.fields->trade_status, -1);
  }
}

// Conversion works on one row at a time, so the caller can skip the bad middle row and still use
// the rows on both sides of it.
TEST(StockRows, AMalformedCounterFailsOnlyThatRow) {
  gw::GetStocksFieldsResponse answer;
  *answer.add_securities() = stock_row("ST/HK/700");
  *answer.add_securities() = stock_row("AAPL");
  *answer.add_securities() = stock_row("ST/US/AAPL");
  auto decoded = decode_stock_fields_response(proto::encode(answer)).value();
  std::vector<bool> ok;
  for (const auto& s : decoded.securities()) ok.push_back(convert_stock_rows(s).has_value());
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
  // Truncated protobuf: the first byte opens field 1 as length-delimited, the second promises five
  // bytes, and two follow. Decoding then fails as a whole, with no partial answer.
  EXPECT_FALSE(decode_stock_fields_response("\x0a\x05xx"));
}

TEST(OptionRows, OpenInterestUnderlyingAndTemplate) {
  gw::OptionFieldsResponse_Security input;
  input.set_counter_id("OP/US/AAPL240119C190000");
  input.set_sub_market("OPT");
  auto& f = *input.mutable_field();
  // Negative on purpose: the integer has to reach the Decimal with its sign.
  f.set_open_interest(-5);
  f.set_strike_price("190");
  f.set_implied_volatility("--");
  f.set_stock_template(gw::TPL_OPTION);
  f.set_underlying_counter_id("");
  auto row = convert_option_rows(input).value();
  ASSERT_TRUE(row.fields);
  EXPECT_EQ(row.fields->open_interest, Decimal(-5));
  EXPECT_EQ(row.fields->strike_price, dec("190"));
  EXPECT_FALSE(row.fields->implied_volatility);
  EXPECT_FALSE(row.fields->underlying_counter_id);
  EXPECT_EQ(row.sub_market, "OPT");

  input.mutable_field()->set_underlying_counter_id("ST/US/AAPL");
  EXPECT_EQ(convert_option_rows(input)->fields->underlying_counter_id, counter("ST/US/AAPL"));
  // The number 18 lies just past a known run, so the fields go while the row itself still
  // converts.
  input.mutable_field()->set_stock_template(static_cast<gw::StockTemplate>(18));
  auto dropped = convert_option_rows(input).value();
  EXPECT_FALSE(dropped.fields);
  EXPECT_EQ(dropped.sub_market, "OPT");
  // A malformed row counter is the harder failure: no row comes back at all, whatever its
  // template.
  input.set_counter_id("OP");
  EXPECT_FALSE(convert_option_rows(input));
}

// Baseline detail that converts. Here rise, fall and flatline arrive as text and are parsed to
// integers, unlike the list row, where rise is already a number.
gw::StockDetail stock_detail() {
  gw::StockDetail d;
  d.set_counter_id("ST/HK/700");
  d.set_tpl(gw::TPL_ST);
  d.set_rise("12");
  d.set_fall("-3");
  d.set_flatline("--");
  d.set_last_done("350.2");
  d.set_open("349");
  d.set_turnover_rate("1.2");
  d.set_total_shares(9);
  (*d.mutable_channel_info())["hk"].set_tradeable(1);
  d.mutable_adr_rate()->set_counter_id("ST/US/TCEHY");
  d.mutable_adr_rate()->set_rate("1.0");
  return d;
}

TEST(StockDetail, ConvertsAndKeepsTheAnswersCounter) {
  auto out = convert_detail_by_template(stock_detail()).value();
  EXPECT_EQ(out.counter, counter("ST/HK/700"));
  EXPECT_EQ(out.record.rise, 12);
  EXPECT_EQ(out.record.fall, -3);
  // The "--" placeholder counts as zero for these integer members, where a decimal member would be
  // absent.
  EXPECT_EQ(out.record.flatline, 0);
  EXPECT_EQ(out.record.last_done, dec("350.2"));
  EXPECT_EQ(out.record.open, "349");
  EXPECT_EQ(out.record.total_shares, Decimal(9));
  EXPECT_EQ(out.record.channel_info.at("hk").tradeable, 1);
  ASSERT_TRUE(out.record.adr_rate);
  EXPECT_EQ(out.record.adr_rate->rate, "1.0");
}

// Unlike a list row, a detail with an unknown template fails outright. The cases with two faults
// fix the order: rise is read before the template check, the counter is parsed before it, and the
// industry counter after it. finish_detail passes this text on as its error and merges nothing.
TEST(StockDetail, FailuresInCheckOrder) {
  struct Case {
    const char* name;
    void (*edit)(gw::StockDetail&);
    std::optional<std::string> error;  // nothing: converts
  };
  // Empty text is accepted as a count, but "1.5" is not an integer. The twenty-digit values exceed
  // any 64-bit integer, and overflow is told apart by sign. Counter errors are taken from
  // parse_counter itself, so these cases follow its wording.
  const Case cases[] = {
      {"rise empty", [](auto& d) { d.set_rise(""); }, std::nullopt},
      {"rise 1.5", [](auto& d) { d.set_rise("1.5"); }, "invalid digit found in string"},
      {"rise bad and tpl 8",
       [](auto& d) {
         // Both edits are faults on their own; the error that surfaces shows which check ran
         // first.
         d.set_rise("x");
         d.set_tpl(static_cast<gw::StockTemplate>(8));
       },
       "invalid digit found in string"},
      {"fall too large", [](auto& d) { d.set_fall("99999999999999999999"); }, "number too large to fit in target type"},
      {"flatline too small", [](auto& d) { d.set_flatline("-99999999999999999999"); },
       "number too small to fit in target type"},
      {"tpl 8", [](auto& d) { d.set_tpl(static_cast<gw::StockTemplate>(8)); }, "unknown stock template 8"},
      {"tpl 0", [](auto& d) { d.set_tpl(gw::TPL_Unknown); }, std::nullopt},
      {"tpl option", [](auto& d) { d.set_tpl(gw::TPL_OPTION); }, std::nullopt},
      {"tpl warrant", [](auto& d) { d.set_tpl(gw::TPL_WARRANT); }, std::nullopt},
      {"counter before tpl",
       [](auto& d) {
         d.set_counter_id("X");
         d.set_tpl(static_cast<gw::StockTemplate>(8));
       },
       std::string(parse_counter("X").error().message)},
      {"tpl before industry",
       [](auto& d) {
         d.set_industry_counter_id("X");
         d.set_tpl(static_cast<gw::StockTemplate>(9));
       },
       "unknown stock template 9"},
      {"industry", [](auto& d) { d.set_industry_counter_id("X"); }, std::string(parse_counter("X").error().message)},
  };
  for (const auto& c : cases) {
    auto d = stock_detail();
    c.edit(d);
    auto out = convert_detail_by_template(d);
    if (c.error) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(out) << c.name;
    }
  }
}

// An empty main counter converts to the empty Counter. A malformed one inside adr_rate drops that
// part alone, and the rest of the record, such as last_done, is still filled.
TEST(StockDetail, EmptyCounterAndBadAdrCounter) {
  auto d = stock_detail();
  d.set_counter_id("");
  d.mutable_adr_rate()->set_counter_id("nope");
  auto out = convert_detail_by_template(d).value();
  EXPECT_EQ(out.counter, Counter());
  EXPECT_FALSE(out.record.adr_rate);
  EXPECT_EQ(out.record.last_done, dec("350.2"));
}

// Options and warrants check in the reverse order of stock details: the template first, then the
// counter. Each message starts with both wrong, and correcting the template lets the counter error
// show.
TEST(DerivativeDetails, TemplateIsCheckedBeforeTheCounter) {
  gw::OptionDetailResponse o;
  o.set_counter_id("OP");
  o.set_tpl(static_cast<gw::StockTemplate>(8));
  EXPECT_EQ(convert_option_detail(o).error(), "unknown stock template 8");
  o.set_tpl(gw::TPL_OPTION);
  EXPECT_EQ(convert_option_detail(o).error(), parse_counter("OP").error().message);

  gw::WarrantDetailResponse w;
  w.set_counter_id("WT");
  w.set_tpl(static_cast<gw::StockTemplate>(-2));
  EXPECT_EQ(convert_warrant_detail(w).error(), "unknown stock template -2");
  w.set_tpl(gw::TPL_WARRANT);
  EXPECT_EQ(convert_warrant_detail(w).error(), parse_counter("WT").error().message);
}

TEST(DerivativeDetails, ValuesDecimalsOpenTextAndUnderlying) {
  gw::OptionDetailResponse o;
  // The "--" placeholder yields an empty Counter for the main counter but an absent value for the
  // underlying one.
  o.set_counter_id("--");
  o.set_tpl(gw::TPL_OPTION);
  o.set_open("1.20");
  o.set_last_done("abc");
  o.set_historical_volatility("0.3");
  o.set_open_interest(42);
  o.set_underlying_counter_id("--");
  o.set_trade_status(12345);
  auto opt = convert_option_detail(o).value();
  EXPECT_EQ(opt.counter, Counter());
  EXPECT_EQ(opt.record.open, "1.20");
  EXPECT_FALSE(opt.record.last_done);
  EXPECT_EQ(opt.record.historical_volatility, dec("0.3"));
  EXPECT_EQ(opt.record.open_interest, Decimal(42));
  EXPECT_FALSE(opt.record.underlying_counter_id);
  EXPECT_EQ(opt.record.trade_status, -1);

  gw::WarrantDetailResponse w;
  w.set_counter_id("WT/HK/12345");
  // The warrant conversion accepts this template as well as TPL_WARRANT, which the test above
  // uses.
  w.set_tpl(gw::TPL_CBBC);
  w.set_outstanding_qty(-7);
  w.set_call_price("--");
  w.set_underlying_counter_id("ST/HK/700");
  w.add_bid_brokers()->add_brokers("B1");
  auto wt = convert_warrant_detail(w).value();
  EXPECT_EQ(wt.counter, counter("WT/HK/12345"));
  EXPECT_EQ(wt.record.outstanding_qty, Decimal(-7));
  EXPECT_FALSE(wt.record.call_price);
  EXPECT_EQ(wt.record.underlying_counter_id, counter("ST/HK/700"));
  ASSERT_EQ(wt.record.bid_brokers.size(), 1u);
  EXPECT_EQ(wt.record.bid_brokers[0].brokers, std::vector<std::string>{"B1"});
}

// Open and close are pulled into the low-high range by testing low first: a value below low
// becomes low, otherwise one above high becomes high. With low 15 and high 10, 5 gives 15 and 20
// gives 10. std::clamp is undefined for such crossed bounds, so it cannot simply replace this
// rule.
TEST(KlineRows, DefaultsAndTheOpenCloseClamp) {
  struct Case {
    const char *open, *close, *high, *low;
    const char *want_open, *want_close;
  };
  const Case cases[] = {
      {"10", "11", "12", "9", "10", "11"},     // inside
      {"8", "13", "12", "9", "9", "12"},       // below low, above high
      {"", "", "12", "9", "9", "9"},           // unreadable reads 0, then clamped up
      {"5", "20", "10", "15", "15", "10"},     // low above high: below low gives low, else above high gives high
      {"12", "12", "10", "15", "15", "15"},    // between high and low: below low
      {"16", "16", "10", "15", "10", "10"},    // above both
  };
  for (const auto& c : cases) {
    gw::Kline k;
    k.set_open(c.open);
    k.set_close(c.close);
    k.set_high(c.high);
    k.set_low(c.low);
    auto row = convert_kline_row(k);
    EXPECT_EQ(row.open, dec(c.want_open)) << c.open << " " << c.high << " " << c.low;
    EXPECT_EQ(row.close, dec(c.want_close)) << c.close << " " << c.high << " " << c.low;
  }
  gw::Kline k;
  k.set_high("1.50");
  k.set_amount(7);
  k.set_timestamp(1700000000);
  k.set_trade_session(2);
  auto row = convert_kline_row(k);
  // Unset factors have different defaults: factor_a reads as one and factor_b as zero.
  EXPECT_EQ(row.factor_a, Decimal(1));
  EXPECT_EQ(row.factor_b, Decimal());
  EXPECT_EQ(row.balance, Decimal());
  // Compared as text so that the trailing zero counts; the conversion must keep the scale it was
  // sent.
  EXPECT_EQ(row.high.to_string(), "1.50");
  EXPECT_EQ(row.amount, 7u);
  EXPECT_EQ(row.timestamp, 1700000000);
  EXPECT_EQ(row.trade_session, 2);
  EXPECT_FALSE(row.last_totals);
  k.set_factor_a("0.98");
  EXPECT_EQ(convert_kline_row(k).factor_a, dec("0.98"));
}

// The signed wire amount is converted to unsigned modulo 2^64, so -1 becomes 18446744073709551615
// and is neither rejected nor set to zero.
TEST(TradeRows, AmountIsTakenBitForBit) {
  gw::GetTradesResponse_Trade t;
  t.set_sequence_id(5);
  t.set_price("1.10");
  t.set_amount(-1);
  t.set_timestamp(9);
  t.set_trade_type("U");
  t.set_direction(2);
  t.set_exchange_id(3);
  t.set_trade_session(4);
  auto row = convert_trade_row(t);
  // The initializer follows the member order of Trade, not the order of the setters above. The
  // small numbers all differ, so two swapped members would break the equality.
  EXPECT_EQ(row, (components::stock::Trade{5, 3, "1.10", UINT64_MAX, 9, 2, "U", 4}));
}

}  // namespace
}  // namespace engine::ws::binary::client
