// Gateway answers turned into the stock store's records: the list rows of stocks and options, the
// three detail answers, K-line candles and trades.
//
// Decimal texts that do not read are no value (K-line rows: 0, and 1 for `factor_a`), never an
// error and never logged. A bad list row fails alone (its caller skips it); a bad detail fails whole.
// The answer is only read: the record copies the texts it keeps, so the caller keeps the answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/quote/line/candle.h"
#include "engine/components/stock/merge_inputs.h"
#include "engine/components/stock/stock_record.h"
#include "engine/proto/codec.h"

namespace zq::quote::gateway {
class GetStocksFieldsResponse;
class GetStocksFieldsResponse_Security;
class OptionFieldsResponse;
class OptionFieldsResponse_Security;
class StockDetail;
class OptionDetailResponse;
class WarrantDetailResponse;
class Kline;
class GetTradesResponse_Trade;
}  // namespace zq::quote::gateway

namespace engine::ws::binary::client {

namespace gw = ::zq::quote::gateway;
using components::stock::Counter;

// Walks the known field codes in ascending order (1–52, 100–113, 201–211), then yields nothing
// for ever.
class QuoteFieldIter {
 public:
  std::optional<std::int32_t> next() noexcept;

 private:
  std::int32_t last_ = 0;
  bool done_ = false;
};
std::optional<std::int32_t> next_quote_field(QuoteFieldIter& iter) noexcept;

// Every known field code, in the order a list request asks for them.
std::vector<std::int32_t> all_quote_fields();
inline constexpr std::size_t quote_field_count = 77;

// The template number when it names a template (20 numbers), else nothing.
std::optional<std::int32_t> stock_template_lookup(std::int32_t number) noexcept;
std::string unknown_template_text(std::int32_t number);

std::expected<gw::GetStocksFieldsResponse, proto::DecodeError> decode_stock_fields_response(std::string_view bytes);
std::expected<gw::OptionFieldsResponse, proto::DecodeError> decode_option_fields_response(std::string_view bytes);

// One answer row. The error is the row counter's; a bad template or industry counter only drops
// the row's fields.
std::expected<components::stock::StockFieldsRow, std::string> convert_stock_rows(
    const gw::GetStocksFieldsResponse_Security& row);
std::expected<components::stock::OptionFieldsRow, std::string> convert_option_rows(
    const gw::OptionFieldsResponse_Security& row);

// A detail and the counter the answer names (the store key).
template <typename Record>
struct ConvertedDetail {
  Counter counter;
  Record record;
};

// Checked in this order: rise, fall, flatline, counter_id, tpl, industry_counter_id.
std::expected<ConvertedDetail<components::stock::StockDetailFields>, std::string> convert_detail_by_template(
    const gw::StockDetail& detail);
// Template first, then the counter; an unreadable underlying counter is only absent.
std::expected<ConvertedDetail<components::stock::OptionDetailRecord>, std::string> convert_option_detail(
    const gw::OptionDetailResponse& detail);
std::expected<ConvertedDetail<components::stock::WarrantDetailRecord>, std::string> convert_warrant_detail(
    const gw::WarrantDetailResponse& detail);

// `open` and `close` are brought into [low, high]; with low above high, a value below low becomes
// low, else one above high becomes high.
components::quote::line::Kline convert_kline_row(const gw::Kline& kline);
components::stock::Trade convert_trade_row(const gw::GetTradesResponse_Trade& trade);

}  // namespace engine::ws::binary::client
