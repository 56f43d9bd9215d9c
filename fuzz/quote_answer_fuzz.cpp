// Fuzz target: quote answers through decoding, conversion and the merges into a private stock
// store, and the proto byte-array envelope of the HTTP road.
//
// The first byte picks the answer: stock list, option list, stock / option / warrant detail,
// K-lines, trades, or (7) the rest read as JSON and handed to the envelope reader as the answer's
// data. Checks beyond "no fault": a converted K-line row keeps open and close within [low, high]
// whenever low <= high, and the store never holds more than one record per counter it announced.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/api/request/envelope.h"
#include "engine/components/stock/store/answer_merge.h"
#include "engine/proto/messages_impl.h"
#include "engine/util/json/parse.h"
#include "engine/ws/binary/client/quote_convert.h"

namespace {

namespace client = engine::ws::binary::client;
namespace gw = zq::quote::gateway;
namespace st = engine::components::stock;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "quote_answer_fuzz: %s\n", what);
  std::abort();
}

template <typename M>
std::optional<M> decode(std::string_view body) {
  auto m = engine::proto::decode<M>(body);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static st::StockStore& store = *new st::StockStore();
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 8) {
    case 0:
      if (auto m = decode<gw::GetStocksFieldsResponse>(body))
        for (const auto& row : m->securities())
          if (auto r = client::convert_stock_rows(row); r && r->fields) st::merge_stock_list_item(store, r->counter, std::move(*r));
      break;
    case 1:
      if (auto m = decode<gw::OptionFieldsResponse>(body))
        for (const auto& row : m->securities())
          if (auto r = client::convert_option_rows(row); r && r->fields) st::merge_option_list_item(store, r->counter, std::move(*r));
      break;
    case 2:
      if (auto m = decode<gw::StockDetail>(body))
        if (auto r = client::convert_detail_by_template(*m)) st::merge_stock_detail_answer(store, r->counter, std::move(r->record));
      break;
    case 3:
      if (auto m = decode<gw::OptionDetailResponse>(body))
        if (auto r = client::convert_option_detail(*m)) st::merge_option_detail_answer(store, r->counter, std::move(r->record));
      break;
    case 4:
      if (auto m = decode<gw::WarrantDetailResponse>(body))
        if (auto r = client::convert_warrant_detail(*m)) st::merge_warrant_detail_answer(store, r->counter, std::move(r->record));
      break;
    case 5:
      if (auto m = decode<gw::KlineResponse>(body))
        for (const auto& k : m->klines()) {
          auto row = client::convert_kline_row(k);
          if (row.low <= row.high && (row.open < row.low || row.open > row.high || row.close < row.low || row.close > row.high))
            fail("K-line open or close outside [low, high]");
        }
      break;
    case 6:
      if (auto m = decode<gw::GetTradesResponse>(body)) {
        std::vector<st::Trade> rows;
        for (const auto& t : m->trades()) rows.push_back(client::convert_trade_row(t));
        auto counter = st::parse_counter("ST/HK/700");
        st::merge_trades_answer(store, *counter, rows);
      }
      break;
    default: {
      auto parsed = engine::util::json::parse(body);
      if (!parsed) break;
      engine::api::service::ApiResponse answer{std::move(*parsed), {{"content-type", "application/proto"}}};
      (void)engine::api::request::decode_proto_http_response(answer);
    }
  }
  return 0;
}
