#include "engine/ws/binary/client/quote_requests.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <google/protobuf/arena.h>

#include "engine/api/http/client.h"
#include "engine/api/request/envelope.h"
#include "engine/components/stock/store/answer_merge.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/log/log.h"
#include "engine/proto/debug_text.h"
#include "engine/proto/messages_impl.h"
#include "engine/ws/binary/client/quote_convert.h"
#include "engine/ws/binary/client/request.h"
#include "engine/ws/transport/frame_buffers.h"

namespace engine::ws::binary::client {
namespace {

namespace json = util::json;
namespace st = components::stock;
using api::http::ApiError;

// One request's two roads: the command on the socket, and the HTTP request that stands in for it.
struct Road {
  std::uint32_t command = 0;
  bool post = false;                // POST with a JSON body, else GET with a query
  std::string_view path;
  std::string_view what;            // "stock list", "option detail", …
};

// What the socket's answer leaves: its body (`on_socket` set), its error (logged with the request),
// or nothing when the socket cannot serve and the HTTP quote API must answer instead. The caller
// awaits the socket itself: the common road costs no coroutine of its own.
std::optional<api::http::Result<std::string>> socket_outcome(api::http::Result<ResponsePacket> answer, const Road& road,
                                                             const google::protobuf::Message& request, bool* on_socket) {
  if (answer) {
    if (on_socket) *on_socket = true;
    return std::move(answer->body);
  }
  if (!is_ws_unavailable_error(answer.error())) {
    LOG_ERROR(log_target, "{} {}: {}", road.what, proto::debug_text(request), api::http::api_error_display(answer.error()));
    return std::unexpected(std::move(answer.error()));
  }
  return std::nullopt;
}

// Hands the answer's bytes back for the frames read later, once the caller is done with them
// (they were decoded into messages of their own).
struct AnswerBytesGivenBack {
  std::optional<api::http::Result<std::string>>& bytes;
  ~AnswerBytesGivenBack() {
    if (bytes && *bytes) transport::give_back_frame_buffer(std::move(**bytes));
  }
};

// The answer bytes from the HTTP quote API, standing in for the socket.
api::http::AsyncResult<std::string> http_answer(Road road, std::function<json::Value()> http_body) {
  api::http::HttpClientPtr http = api::http::global_http_client();
  json::Value payload = http_body();
  std::string path(road.path);
  const auto& options = api::http::proto_request_options();
  api::http::Result<api::http::ApiResponse> response;
  if (road.post)
    response = co_await api::http::http_post(*http, std::move(path), std::move(payload), options);
  else
    response = co_await api::http::http_get(*http, std::move(path), std::move(payload), options);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return api::request::decode_proto_http_response(*response);
}

// The socket's request of `road`.
api::http::AsyncResult<ResponsePacket> socket_request(BinaryClient client, const Road& road, std::string body,
                                                      runtime::AsyncMutex::Guard held_until_queued) {
  return binary_client_request(std::move(client), Command::from_number(road.command), std::nullopt, std::move(body),
                               std::nullopt, std::move(held_until_queued));
}

template <typename Message>
std::expected<Message, ApiError> decode_answer(std::string_view bytes) {
  auto decoded = proto::decode<Message>(bytes);
  if (!decoded) return std::unexpected(api::request::decode_protobuf_error(decoded.error().message));
  return std::move(*decoded);
}

json::Value numbers(const auto& list) {
  json::Array out;
  out.reserve(list.size());
  for (auto n : list) out.emplace_back(static_cast<std::int64_t>(n));
  return json::Value(std::move(out));
}

template <typename Request>
void fill_fields_and_sub_types(Request& request, std::span<const Counter> counters, SubTypes sub_types) {
  for (auto f : all_quote_fields()) request.add_fields(static_cast<gw::QuoteField>(f));
  if (counters.empty()) return;
  for (auto t : st::collect_subscribe_types(counters.front(), sub_types))
    request.add_sub_type(static_cast<gw::SubscribeType>(t));
}

}  // namespace

gw::GetStocksFieldsRequest build_stock_fields_request(std::span<const Counter> counters, SubTypes sub_types) {
  gw::GetStocksFieldsRequest request;
  std::int32_t hk_index = 0;
  for (const auto& c : counters) {
    auto* s = request.add_securities();
    s->set_counter_id(std::string(c.text()));
    const bool numbered = components::markets::market_region_name(c.region()) == "HK" &&
                          st::counter_product_type(c) != st::ProductType::IX;
    s->set_index(numbered ? ++hk_index : 0);
  }
  fill_fields_and_sub_types(request, counters, sub_types);
  return request;
}

gw::OptionFieldsRequest build_option_fields_request(std::span<const Counter> counters, SubTypes sub_types) {
  gw::OptionFieldsRequest request;
  for (const auto& c : counters) request.add_securities()->set_counter_id(std::string(c.text()));
  fill_fields_and_sub_types(request, counters, sub_types);
  return request;
}

json::Value stock_fields_request_to_json(const gw::GetStocksFieldsRequest& request) {
  json::Array securities;
  securities.reserve(request.securities_size());
  for (const auto& s : request.securities())
    securities.emplace_back(json::Object{{"counter_id", json::Value(s.counter_id())},
                                         {"index", json::Value(static_cast<std::int64_t>(s.index()))},
                                         {"backward_time_stamp", json::Value(s.backward_time_stamp())}});
  return json::Value(json::Object{{"securities", json::Value(std::move(securities))},
                                  {"fields", numbers(request.fields())},
                                  {"sub_type", numbers(request.sub_type())}});
}

json::Value option_fields_request_to_json(const gw::OptionFieldsRequest& request) {
  json::Array securities;
  securities.reserve(request.securities_size());
  for (const auto& s : request.securities()) securities.emplace_back(json::Object{{"counter_id", json::Value(s.counter_id())}});
  return json::Value(json::Object{{"securities", json::Value(std::move(securities))},
                                  {"fields", numbers(request.fields())},
                                  {"sub_type", numbers(request.sub_type())}});
}

api::http::AsyncResult<gw::GetStocksFieldsResponse> fetch_stock_list(BinaryClient client, std::vector<Counter> counters,
                                                                      SubTypes sub_types, StockStore& store, bool* on_socket,
                                                                      runtime::AsyncMutex::Guard held_until_queued) {
  if (counters.empty()) co_return gw::GetStocksFieldsResponse();
  const auto request = build_stock_fields_request(counters, sub_types);
  std::string body = proto::encode(request);
  std::function<json::Value()> http_body = [&request] { return stock_fields_request_to_json(request); };
  const Road road{Command::QuoteList, true, "/v2/quote/stock/fields", "stock list"};
  if (on_socket) *on_socket = false;
  auto reply = co_await socket_request(std::move(client), road, std::move(body), std::move(held_until_queued));
  auto bytes = socket_outcome(std::move(reply), road, request, on_socket);
  const AnswerBytesGivenBack given_back{bytes};
  if (!bytes) bytes = co_await http_answer(road, std::move(http_body));
  if (!*bytes) co_return std::unexpected(std::move(bytes->error()));
  auto answer = decode_answer<gw::GetStocksFieldsResponse>(**bytes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  LOG_TRACE(log_target, "stock list: {}", proto::debug_text(*answer));
  for (const auto& row : answer->securities()) {
    auto converted = convert_stock_rows(row);
    if (!converted || !converted->fields) continue;
    const Counter counter = converted->counter;
    st::merge_stock_list_item(store, counter, std::move(*converted));
  }
  co_return std::move(*answer);
}

api::http::AsyncResult<gw::OptionFieldsResponse> fetch_option_list(BinaryClient client, std::vector<Counter> counters,
                                                                    SubTypes sub_types, StockStore& store, bool* on_socket,
                                                                    runtime::AsyncMutex::Guard held_until_queued) {
  if (counters.empty()) co_return gw::OptionFieldsResponse();
  const auto request = build_option_fields_request(counters, sub_types);
  std::string body = proto::encode(request);
  std::function<json::Value()> http_body = [&request] { return option_fields_request_to_json(request); };
  const Road road{Command::QuoteOptionList, true, "/v1/quote/option/fields", "option list"};
  if (on_socket) *on_socket = false;
  auto reply = co_await socket_request(std::move(client), road, std::move(body), std::move(held_until_queued));
  auto bytes = socket_outcome(std::move(reply), road, request, on_socket);
  const AnswerBytesGivenBack given_back{bytes};
  if (!bytes) bytes = co_await http_answer(road, std::move(http_body));
  if (!*bytes) co_return std::unexpected(std::move(bytes->error()));
  auto answer = decode_answer<gw::OptionFieldsResponse>(**bytes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  LOG_TRACE(log_target, "option list: {}", proto::debug_text(*answer));
  for (const auto& row : answer->securities()) {
    auto converted = convert_option_rows(row);
    if (!converted || !converted->fields) continue;
    const Counter counter = converted->counter;
    st::merge_option_list_item(store, counter, std::move(*converted));
  }
  co_return std::move(*answer);
}

std::string_view quote_detail_type(const QuoteDetailResponse& response) noexcept {
  static constexpr std::string_view names[] = {"quote_detail", "quote_option_detail", "quote_warrant_detail"};
  return names[response.index()];
}

namespace {

// An arena and its first block in one allocation: a detail answer's records fit the block, so
// the decode asks the allocator for the arena once instead of once per doubling block. A stock
// detail with its books, broker queues and channel map takes a little over 4 KiB of records; the
// block leaves room for deeper books.
struct HeldArena {
  static constexpr std::size_t block_size = 16384;
  alignas(std::max_align_t) char block[block_size];
  google::protobuf::Arena arena;

  static google::protobuf::ArenaOptions options(char* block) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = block_size;
    o.start_block_size = block_size;
    return o;
  }
  HeldArena() : arena(options(block)) {}
};

// The arenas of answers let go of, emptied and kept for the next answers: a block this size,
// allocated and freed for every answer, has the allocator sweep its free lists time and again.
// Answers are seldom held long, so a few cover the requests in flight.
class ArenaPool {
 public:
  static constexpr std::size_t kept = 8;

  static std::unique_ptr<HeldArena> take() {
    ArenaPool& pool = instance();
    {
      std::lock_guard lock(pool.mutex_);
      if (!pool.free_.empty()) {
        auto held = std::move(pool.free_.back());
        pool.free_.pop_back();
        return held;
      }
    }
    return std::make_unique<HeldArena>();
  }

  // Emptied first, by the last holder: nothing of the answer outlives it. It runs as a deleter, so
  // it must not throw: the list's room is made once, up front.
  static void give_back(HeldArena* held) noexcept {
    std::unique_ptr<HeldArena> owned(held);
    owned->arena.Reset();
    ArenaPool& pool = instance();
    std::lock_guard lock(pool.mutex_);
    if (pool.free_.size() < kept) pool.free_.push_back(std::move(owned));
  }

 private:
  // Never destroyed: answers may be let go of while the process ends.
  static ArenaPool& instance() {
    static ArenaPool* const pool = new ArenaPool();
    return *pool;
  }

  ArenaPool() { free_.reserve(kept); }

  std::mutex mutex_;
  std::vector<std::unique_ptr<HeldArena>> free_;
};

// The answer decoded into a message of its own arena: its texts and nested records are carved out
// of a few blocks instead of one allocation each, and all go at once with the last holder.
template <typename Message>
std::expected<std::shared_ptr<Message>, ApiError> decode_held_answer(std::string_view bytes) {
  std::shared_ptr<HeldArena> held(ArenaPool::take().release(), &ArenaPool::give_back);
  Message* message = google::protobuf::Arena::CreateMessage<Message>(&held->arena);
  if (auto decoded = proto::decode_generated(*message, bytes); !decoded)
    return std::unexpected(api::request::decode_protobuf_error(decoded.error().message));
  return std::shared_ptr<Message>(std::move(held), message);
}

// Decode, log, convert, merge; the decoded answer is the result.
template <typename Message, typename Convert, typename Merge>
std::expected<QuoteDetailResponse, ApiError> finish_detail(std::string_view bytes, std::string_view what,
                                                           Convert convert, Merge merge, StockStore& store) {
  auto answer = decode_held_answer<Message>(bytes);
  if (!answer) return std::unexpected(std::move(answer.error()));
  MC_STAGE(quote_decoded);
  const Message& detail = **answer;
  LOG_TRACE(log_target, "{}: {}", what, proto::debug_text(detail));
  auto converted = convert(detail);
  if (!converted) return std::unexpected(api::request::general_error_from_display(std::move(converted.error())));
  merge(store, converted->counter, std::move(converted->record));
  MC_STAGE(quote_merged);
  return QuoteDetailResponse(std::move(*answer));
}

}  // namespace

api::http::AsyncResult<QuoteDetailResponse> quote_detail_request(BinaryClient client, Counter counter,
                                                                  SubTypes sub_types, StockStore& store, bool* on_socket,
                                                                  runtime::AsyncMutex::Guard held_until_queued) {
  gw::SecurityDetailRequest request;
  request.set_counter_id(std::string(counter.text()));
  for (auto t : st::collect_subscribe_types(counter, sub_types)) request.add_sub_type(static_cast<gw::SubscribeType>(t));
  const std::string_view product = st::counter_product(counter);
  Road road{Command::QuoteDetail, false, "/v3/quote/stock/detail", "stock detail"};
  if (product == "OP") road = Road{Command::QuoteOptionDetail, false, "/v1/quote/option/detail", "option detail"};
  if (product == "WT") road = Road{Command::QuoteWarrantDetail, false, "/v1/quote/warrant/detail", "warrant detail"};
  std::string body = proto::encode(request);
  std::function<json::Value()> query = [&request] {
    return json::Value(json::Object{{"counter_id", json::Value(request.counter_id())}});
  };
  if (on_socket) *on_socket = false;
  auto reply = co_await socket_request(std::move(client), road, std::move(body), std::move(held_until_queued));
  auto bytes = socket_outcome(std::move(reply), road, request, on_socket);
  const AnswerBytesGivenBack given_back{bytes};
  if (!bytes) bytes = co_await http_answer(road, std::move(query));
  if (!*bytes) co_return std::unexpected(std::move(bytes->error()));
  if (product == "OP")
    co_return finish_detail<gw::OptionDetailResponse>(**bytes, "option detail", convert_option_detail,
                                                      st::merge_option_detail_answer, store);
  if (product == "WT")
    co_return finish_detail<gw::WarrantDetailResponse>(**bytes, "warrant detail", convert_warrant_detail,
                                                       st::merge_warrant_detail_answer, store);
  co_return finish_detail<gw::StockDetail>(**bytes, "stock detail", convert_detail_by_template,
                                           st::merge_stock_detail_answer, store);
}

}  // namespace engine::ws::binary::client
