// Decoding through the validating walker (walk, then libprotobuf's parse) against libprotobuf's
// ParseFromString alone on the same bytes: a QuoteDetail push, a 200-row GetStocksFieldsResponse,
// a StockDetail, and a large news article of the text channel (50 comments with profiles and
// badges, 20 stocks). The ratios (walker + parse / parse) are printed at the end; the goal is
// 1.2 at most.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_rounds.h"
#include "engine/proto/messages_impl.h"
#include "engine/proto/text_push_impl.h"

namespace {

namespace quote = engine::proto::quote;

// Adds `n` levels numbered from 1, and none when `n` is 0. The messages belong to the repeated
// field, so the pointer from `Add` needs no delete. The price is joined as text: level 10 gets
// "300.10", which as a number is below the "300.9" of level 9.
void fill_depths(google::protobuf::RepeatedPtrField<quote::Depth>* depths, int n) {
  for (int i = 1; i <= n; ++i) {
    auto* d = depths->Add();
    d->set_price_level(static_cast<unsigned>(i));
    d->set_volume(1000u * static_cast<unsigned>(i));
    d->set_price("300." + std::to_string(i));
  }
}

// The flat case: scalars and short strings with no nested message, so the fixed cost of a decode
// weighs most here.
std::string quote_detail_push() {
  quote::QuoteDetail m;
  m.set_counter_id("ST/US/AAPL");
  m.set_last_done("189.52");
  m.set_trade_status(108);
  m.set_market_price("190.01");
  m.set_timestamp(1700000000123);
  m.set_sequence(123456789);
  m.set_total_amount(52341234);
  m.set_total_balance("9912345678.12");
  m.set_open("188.00");
  m.set_high("190.10");
  m.set_low("187.90");
  m.set_amount(52341234);
  m.set_balance("9912345678.12");
  m.set_avg_price("189.40");
  m.set_update_kline(true);
  m.set_volume_rate("1.02");
  m.set_prev_close("187.20");
  m.set_quote_src(1);
  return m.SerializeAsString();
}

// The many-rows case. Each row nests a field message, which nests one bid and one ask depth, so a
// decoder goes three levels below the response, once for each row.
std::string stock_rows(int rows) {
  quote::GetStocksFieldsResponse m;
  for (int i = 0; i < rows; ++i) {
    auto* s = m.add_securities();
    s->set_counter_id("ST/HK/" + std::to_string(700 + i));
    s->set_sub_market("HKAA");
    s->add_tags("HS");
    auto* f = s->mutable_field();
    f->set_trade_status(108);
    // `mutable_` accessors return pointers to strings owned by `f`, so one loop can fill all
    // fourteen decimals. The pointers are good only while `f` lives.
    for (auto* text : {f->mutable_last_done(), f->mutable_open(), f->mutable_prev_close(), f->mutable_high(), f->mutable_low(),
                       f->mutable_balance(), f->mutable_year_high(), f->mutable_year_low(), f->mutable_turnover_rate(),
                       f->mutable_volume_rate(), f->mutable_eps(), f->mutable_eps_ttm(), f->mutable_dps(), f->mutable_bps()})
      *text = "123.456";
    f->set_timestamp(1700000000);
    f->set_amount(123456789);
    // This value does not fit in 32 bits, so its varint takes five bytes where the amount above
    // takes four.
    f->set_total_shares(9876543210);
    f->set_stock_name("Row " + std::to_string(i));
    f->set_currency("HKD");
    f->set_stock_template(quote::TPL_ST);
    fill_depths(f->mutable_bid_depths(), 1);
    fill_depths(f->mutable_ask_depths(), 1);
  }
  return m.SerializeAsString();
}

// One message with wide repeated parts: ten depths on each side and ten broker levels of eight
// ids, which makes 80 short strings.
std::string stock_detail() {
  quote::StockDetail m;
  m.set_counter_id("ST/HK/700");
  for (auto* text : {m.mutable_last_done(), m.mutable_open(), m.mutable_prev_close(), m.mutable_high(), m.mutable_low(),
                     m.mutable_balance(), m.mutable_turnover_rate(), m.mutable_eps(), m.mutable_eps_ttm(), m.mutable_year_high(),
                     m.mutable_year_low(), m.mutable_lowest(), m.mutable_highest(), m.mutable_bps(), m.mutable_market_cap()})
    *text = "300.20";
  m.set_amount(123456789);
  m.set_trade_status(108);
  m.set_timestamp(1700000000);
  fill_depths(m.mutable_bid_depths(), 10);
  fill_depths(m.mutable_ask_depths(), 10);
  for (int i = 0; i < 10; ++i) {
    auto* b = m.add_bid_brokers();
    b->set_price_level(i + 1);
    for (int j = 0; j < 8; ++j) b->add_brokers(std::to_string(1000 + j));
  }
  // A single nested message, followed by a map. On the wire each map entry is a small message of
  // key and value, so the two channels add two more nested messages.
  m.mutable_ah_premium()->set_counter_id("ST/SH/600000");
  (*m.mutable_channel_info())["HK"].set_tradeable(1);
  (*m.mutable_channel_info())["US"].set_margin(true);
  m.set_stock_name("Tencent");
  m.set_tpl(quote::TPL_ST);
  return m.SerializeAsString();
}

// Shared by the author (`i` = 0) and the commenters (`i` = 1 to 50). `i` keeps the ids apart: 3
// gives id 100003 and member 5000003. The two badges are the same in each profile.
void fill_profile(text_push::CommonProfile* p, int i) {
  p->set_id(100000 + i);
  p->set_type(text_push::PROFILE_TYPE_MEMBER);
  p->set_name("Member " + std::to_string(i));
  p->set_avatar("https://static.example/avatar/" + std::to_string(i) + ".png");
  p->mutable_scopes()->set_following(true);
  p->mutable_cert_scopes()->mutable_cert_info()->set_label("Verified");
  p->set_member_id(5000000 + i);
  p->set_description("Long-term investor, writes about semiconductors and index funds.");
  p->set_followers_count(1200 + i);
  for (int b = 0; b < 2; ++b) {
    auto* badge = p->add_wear_badges();
    badge->set_id(b + 1);
    badge->set_name("Badge " + std::to_string(b));
    badge->set_light_icon("https://static.example/badge/light.png");
    badge->set_dark_icon("https://static.example/badge/dark.png");
    badge->set_granted_at(1700000000 + b);
  }
}

// Mixes two long strings, which cost little per byte, with many small nested messages: 51 profiles
// carry 102 badges between them.
std::string large_article() {
  text_push::Article a;
  a.set_id(987654321);
  a.set_type(text_push::ARTICLE_TYPE_POST);
  a.set_title("Chip makers rally as earnings beat expectations across the sector");
  a.set_description_html(std::string(2000, 'x'));
  a.set_body(std::string(8000, 'y'));
  a.set_published_at(1700000000);
  fill_profile(a.mutable_author(), 0);
  for (int i = 0; i < 50; ++i) {
    auto* c = a.add_comments();
    c->set_id(i + 1);
    c->set_target_type("post");
    c->set_target_id(987654321);
    c->set_body_html("<p>Comment number " + std::to_string(i) + " with a few words of text.</p>");
    c->set_created_at(1700000100 + i);
    c->set_likes_count(i);
    fill_profile(c->mutable_user(), i + 1);
  }
  for (int i = 0; i < 20; ++i) {
    auto* s = a.add_stocks();
    s->set_counter_id("ST/US/S" + std::to_string(i));
    s->set_name("Stock " + std::to_string(i));
    s->set_market("US");
    s->mutable_name_locales()->set_en("Stock " + std::to_string(i));
    s->add_alias("s" + std::to_string(i));
    s->set_change("1.25");
  }
  // Elements of a repeated field are written even when zero, so all twenty ids reach the bytes,
  // the first one included.
  for (int i = 0; i < 20; ++i) a.add_channel_ids(i);
  return a.SerializeAsString();
}

template <typename M>
void walk_and_parse(benchmark::State& state, const std::string& bytes) {
  // One message serves all passes, here and in `parse_only`, so both sides of a ratio can reuse
  // memory that earlier passes allocated.
  M message;
  for (auto _ : state) {
    auto ok = engine::proto::decode_generated(message, bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <typename M>
void parse_only(benchmark::State& state, const std::string& bytes) {
  M message;
  for (auto _ : state) {
    bool ok = message.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Serialized once, before `main` runs, so no benchmark times the encoding. Both sides of a pair
// read the same constant string.
const std::string g_detail_push = quote_detail_push();
const std::string g_rows = stock_rows(200);
const std::string g_stock_detail = stock_detail();
const std::string g_article = large_article();

// The wire format does not name its message type, so the template argument has to be the type that
// produced the bytes, and the same one in both functions of a pair.
void BM_WalkParse_QuoteDetail(benchmark::State& s) { walk_and_parse<quote::QuoteDetail>(s, g_detail_push); }
void BM_Parse_QuoteDetail(benchmark::State& s) { parse_only<quote::QuoteDetail>(s, g_detail_push); }
void BM_WalkParse_Rows200(benchmark::State& s) { walk_and_parse<quote::GetStocksFieldsResponse>(s, g_rows); }
void BM_Parse_Rows200(benchmark::State& s) { parse_only<quote::GetStocksFieldsResponse>(s, g_rows); }
void BM_WalkParse_StockDetail(benchmark::State& s) { walk_and_parse<quote::StockDetail>(s, g_stock_detail); }
void BM_Parse_StockDetail(benchmark::State& s) { parse_only<quote::StockDetail>(s, g_stock_detail); }
void BM_WalkParse_NewsArticle(benchmark::State& s) { walk_and_parse<text_push::Article>(s, g_article); }
void BM_Parse_NewsArticle(benchmark::State& s) { parse_only<text_push::Article>(s, g_article); }

// The walker alone, with no parse after it: its own share of the ratios above, steadier to compare.
template <typename M>
void walk_only(benchmark::State& state, const std::string& bytes) {
  // Fetched outside the loop, since the descriptor is one shared object per message type and is
  // not part of the walk being timed.
  const google::protobuf::Descriptor* type = M::descriptor();
  for (auto _ : state) {
    auto ok = engine::proto::walk_message(*type, bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Walk_QuoteDetail(benchmark::State& s) { walk_only<quote::QuoteDetail>(s, g_detail_push); }
void BM_Walk_Rows200(benchmark::State& s) { walk_only<quote::GetStocksFieldsResponse>(s, g_rows); }
void BM_Walk_StockDetail(benchmark::State& s) { walk_only<quote::StockDetail>(s, g_stock_detail); }
void BM_Walk_NewsArticle(benchmark::State& s) { walk_only<text_push::Article>(s, g_article); }

// Each benchmark is registered under its function's name, and the rows in `main` look it up by
// that text, so a rename has to be made in both places.
BENCHMARK(BM_WalkParse_QuoteDetail);
BENCHMARK(BM_Parse_QuoteDetail);
BENCHMARK(BM_WalkParse_Rows200);
BENCHMARK(BM_Parse_Rows200);
BENCHMARK(BM_WalkParse_StockDetail);
BENCHMARK(BM_Parse_StockDetail);
BENCHMARK(BM_WalkParse_NewsArticle);
BENCHMARK(BM_Parse_NewsArticle);
BENCHMARK(BM_Walk_QuoteDetail);
BENCHMARK(BM_Walk_Rows200);
BENCHMARK(BM_Walk_StockDetail);
BENCHMARK(BM_Walk_NewsArticle);

}  // namespace

int main(int argc, char** argv) {
  // Each row names the numerator, then the denominator, then the label. 120 ns for walker and
  // parse against 100 ns for the parse gives 1.2, just within the goal. The `BM_Walk_` benchmarks
  // have no row, so they stay out of the ratios.
  static constexpr bench::MedianRow rows[] = {
      {"BM_WalkParse_QuoteDetail", "BM_Parse_QuoteDetail", "QuoteDetail push"},
      {"BM_WalkParse_Rows200", "BM_Parse_Rows200", "200-row list answer"},
      {"BM_WalkParse_StockDetail", "BM_Parse_StockDetail", "stock detail answer"},
      {"BM_WalkParse_NewsArticle", "BM_Parse_NewsArticle", "large news article"},
  };
  // A median ignores one disturbed round: 1.15, 1.60 and 1.18 give 1.18, where the mean would give
  // 1.31. The result becomes the exit code of the process.
  return bench::run_with_median_summary(
      argc, argv, "ratio (walker + parse / ParseFromString, goal 1.2 at most; the median of three rounds)", rows, 26,
      "proto_walker_bench, validating walker + parse", "parse alone");
}
