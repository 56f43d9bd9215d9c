/*
 * Turns a batch of record texts into one JSON document and posts it, or only logs it in the no-op
 * sink. `HttpSink::send` builds the body with `records_body`, awaits one exchange and maps it to
 * success or one of two fixed texts; the details go to the log alone.
 */
#include "engine/api/beacon/sink.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/api/request/render.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/log.h"
#include "engine/util/json/write.h"

namespace engine::api::beacon {

namespace {
constexpr std::string_view noop_target = "engine::api::beacon::sink::noop";
constexpr std::string_view http_target = "engine::api::beacon::sink::http";
}  // namespace

std::string records_body(const BeaconBatch& batch) {
  util::json::Writer w;
  w.begin_object();
  w.key("records");
  w.begin_array();
  // Restarts at 0 for each batch, so a "partition-key" is a place in the batch and does not
  // identify a record.
  std::uint64_t position = 0;
  for (const auto& record : batch) {
    w.begin_object();
    w.key("partition-key");
    w.number(position++);
    w.key("data");
    // Written as a string, not as nested JSON, so the record's own quotes and backslashes are
    // escaped once more.
    w.string(record);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

boost::asio::awaitable<SinkResult> NoopSink::send(const BeaconBatch& batch) {
  LOG_DEBUG(noop_target, "send beacon records: {}", batch);
  co_return SinkResult();
}

HttpSink::HttpSink(http::Url url, std::shared_ptr<helper::tls::TransportClient> client)
    : url_(std::move(url)), client_(client ? std::move(client) : helper::tls::default_transport_client()) {}

boost::asio::awaitable<SinkResult> HttpSink::send(const BeaconBatch& batch) {
  helper::tls::Request request;
  request.method = helper::tls::Method::Post;
  request.url = url_.text();
  request.headers.insert("content-type", "application/json");
  request.body = records_body(batch);
  LOG_DEBUG(http_target, "send beacon request: {}", *request.body);

  // This copy lives in the coroutine frame and holds the transport client until the exchange is
  // over.
  auto client = client_;
  auto exchange = client->execute(std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer) {
    LOG_WARN(http_target, "fail to send beacon: {}", answer.error().text);
    co_return std::unexpected(std::string("fail to send beacon"));
  }
  // The body is never read: the status alone decides.
  if (answer->status < 200 || answer->status > 299) {
    LOG_ERROR(http_target, "send beacon with error response: {}", request::render_response(answer->url, answer->status, answer->headers));
    co_return std::unexpected(std::string("send beacon failed"));
  }
  LOG_DEBUG(http_target, "send beacon success: {}", request::render_response(answer->url, answer->status, answer->headers));
  co_return SinkResult();
}

}  // namespace engine::api::beacon
