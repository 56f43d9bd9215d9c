// The list and detail requests: asked on the binary socket, asked once more over the HTTP quote
// API when the socket cannot serve, merged row by row (or whole) into the stock store. Results are
// the decoded answers themselves, not the converted copies.
#pragma once

#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "engine/api/http/result.h"
#include "engine/components/stock/counter.h"
#include "engine/components/stock/store/stock_store.h"
#include "engine/components/stock/sub_types.h"
#include "engine/runtime/async_mutex.h"
#include "engine/util/json/value.h"
#include "engine/ws/binary/wire.h"

namespace zq::quote::gateway {
class GetStocksFieldsRequest;
class OptionFieldsRequest;
class GetStocksFieldsResponse;
class OptionFieldsResponse;
class StockDetail;
class OptionDetailResponse;
class WarrantDetailResponse;
}  // namespace zq::quote::gateway

namespace engine::ws::binary::client {

namespace gw = ::zq::quote::gateway;
using components::stock::Counter;
using components::stock::StockStore;
using components::stock::SubTypes;

inline constexpr std::string_view log_target = "engine::ws::binary::client";

// Every counter in order; HK counters other than indexes numbered 1, 2, 3, …, all others 0; every
// known field code; the sub types of the mask as the first counter takes them.
gw::GetStocksFieldsRequest build_stock_fields_request(std::span<const Counter> counters, SubTypes sub_types);
gw::OptionFieldsRequest build_option_fields_request(std::span<const Counter> counters, SubTypes sub_types);
// The HTTP bodies: every field present, zeros included, enumerations as numbers.
util::json::Value stock_fields_request_to_json(const gw::GetStocksFieldsRequest& request);
util::json::Value option_fields_request_to_json(const gw::OptionFieldsRequest& request);

// An empty counter list answers at once with no rows and sends nothing. `on_socket`, when given,
// is set to whether the answer came over the binary socket (false for the HTTP road).
// `held_until_queued` is let go once the socket's request is queued (or cannot be; see
// `wire_request`), and at the latest when the request ends.
api::http::AsyncResult<gw::GetStocksFieldsResponse> fetch_stock_list(BinaryClient client, std::vector<Counter> counters,
                                                                      SubTypes sub_types, StockStore& store,
                                                                      bool* on_socket = nullptr,
                                                                      runtime::AsyncMutex::Guard held_until_queued = {});
api::http::AsyncResult<gw::OptionFieldsResponse> fetch_option_list(BinaryClient client, std::vector<Counter> counters,
                                                                    SubTypes sub_types, StockStore& store,
                                                                    bool* on_socket = nullptr,
                                                                    runtime::AsyncMutex::Guard held_until_queued = {});

// The decoded detail answer of the counter's kind ("OP" option, "WT" warrant, anything else stock).
using QuoteDetailResponse = std::variant<std::shared_ptr<gw::StockDetail>, std::shared_ptr<gw::OptionDetailResponse>,
                                         std::shared_ptr<gw::WarrantDetailResponse>>;
// "quote_detail", "quote_option_detail" or "quote_warrant_detail".
std::string_view quote_detail_type(const QuoteDetailResponse& response) noexcept;

// Stored under the counter the answer names; any failure leaves the store untouched.
// `held_until_queued` as for the lists.
api::http::AsyncResult<QuoteDetailResponse> quote_detail_request(BinaryClient client, Counter counter,
                                                                  SubTypes sub_types, StockStore& store,
                                                                  bool* on_socket = nullptr,
                                                                  runtime::AsyncMutex::Guard held_until_queued = {});

}  // namespace engine::ws::binary::client
