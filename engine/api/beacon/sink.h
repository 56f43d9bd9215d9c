// Telemetry sinks: where the worker delivers its batches. The worker owns its sink, calls it one
// batch at a time and bounds each call itself (30 s); a sink never retries and never keeps the
// batch: on failure the worker keeps it for the next flush.
//
//   NoopSink  logs the batch (target "engine::api::beacon::sink::noop") and succeeds.
//   HttpSink  posts the batch as one JSON document to the collector URL through the process-wide
//             transport client (no default headers, no service layer, no retry); target
//             "engine::api::beacon::sink::http". Failure texts: "fail to send beacon" (no
//             answer) and "send beacon failed" (a status outside 200-299).
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/api/http/url.h"

namespace engine::helper::tls {
class TransportClient;
}

namespace engine::api::beacon {

// The worker's queue: complete JSON record texts, the device record first.
using BeaconBatch = std::deque<std::string>;
// Success, or the failure's display text.
using SinkResult = std::expected<void, std::string>;

class BeaconSink {
 public:
  virtual ~BeaconSink() = default;
  // The batch is borrowed until the result is ready. Honours cancellation (the worker's time-out).
  virtual boost::asio::awaitable<SinkResult> send(const BeaconBatch& batch) = 0;
};

class NoopSink final : public BeaconSink {
 public:
  boost::asio::awaitable<SinkResult> send(const BeaconBatch& batch) override;
};

class HttpSink final : public BeaconSink {
 public:
  // `client`: null means the process-wide transport client.
  HttpSink(http::Url url, std::shared_ptr<helper::tls::TransportClient> client = nullptr);
  boost::asio::awaitable<SinkResult> send(const BeaconBatch& batch) override;

 private:
  http::Url url_;
  std::shared_ptr<helper::tls::TransportClient> client_;
};

// The body the HTTP sink posts: {"records":[{"partition-key":0,"data":"<record text>"},…]}.
std::string records_body(const BeaconBatch& batch);

}  // namespace engine::api::beacon
