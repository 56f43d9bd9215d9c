#include "engine/api/beacon/service.h"

#include <atomic>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/beacon/request_record.h"
#include "engine/api/http/url.h"
#include "engine/api/request/render.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/runtime/clock.h"
#include "engine/util/json/write.h"

namespace engine::api::beacon {

namespace {

std::atomic<DnsCacheLookup> dns_cache_lookup{nullptr};

struct Outcome {
  std::uint64_t http_code = 0;
  bool network_failure = false;
  std::int64_t server_code = 0;
  std::string msg;
  std::string request_id;
  bool dns = false;  // a request without answer whose code asks for the cached addresses
};

std::string header_text(const std::map<std::string, std::string>& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  return it != headers.end() ? it->second : std::string();
}

Outcome classify(const http::Result<service::ApiResponse>& answer) {
  Outcome o;
  if (answer) {
    o.http_code = 200;
    o.request_id = header_text(answer->headers, "x-request-id");
    return o;
  }
  const auto& error = answer.error();
  if (error.is_http()) {
    const auto& e = error.as_http();
    o.http_code = e.status;
    o.server_code = e.code;
    o.msg = e.message;
    o.request_id = header_text(e.headers, "x-request-id");
  } else if (error.is_web_socket()) {
    const auto& e = error.as_web_socket();
    o.server_code = static_cast<std::int64_t>(e.code);
    o.msg = e.msg;
  } else if (error.is_other()) {
    const auto& e = error.as_other();
    o.server_code = http::error_code_number(e.code);
    o.msg = e.reason;
  } else {
    const auto& e = error.as_request();
    o.network_failure = true;
    o.server_code = http::error_code_number(e.code);
    o.msg = e.error ? e.error->text : std::string();
    o.dns = e.code == http::ErrorCode::SendingRequest || e.code == http::ErrorCode::Timeout ||
            e.code == http::ErrorCode::TimeoutNonRetry;
  }
  return o;
}

std::string cached_addresses(const std::string& url) {
  auto lookup = dns_cache_lookup.load(std::memory_order_acquire);
  if (lookup == nullptr) return {};
  auto parsed = http::Url::parse(url);
  if (!parsed || parsed->host().empty()) return {};
  return fmt::format("{}", fmt::join(lookup(parsed->host()), ","));
}

}  // namespace

void install_dns_cache_lookup(DnsCacheLookup lookup) noexcept { dns_cache_lookup.store(lookup, std::memory_order_release); }

std::string request_beacon_json(const service::RequestContext& context, const helper::tls::Request& request,
                                const http::Result<service::ApiResponse>& answer, std::string_view trace_id,
                                std::uint64_t elapsed_ms) {
  const Outcome o = classify(answer);
  util::json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("1");
  w.key("value");
  w.string(std::to_string(elapsed_ms));
  w.key("request_id");
  w.string(o.request_id);
  w.key("object");
  w.string(fmt::format("{}:{}", helper::tls::method_text(request.method), request.url));
  w.key("ext");
  w.begin_object();
  for (const auto& [key, value] : context.meta) {
    w.key(key);
    w.string(value);
  }
  if (context.body != nullptr && !context.body->is_null()) {
    w.key("query");
    // The fields named in "x-encrypted" reach this layer deciphered: they stay out of the record.
    std::unordered_set<std::string> enciphered;
    if (const std::string* marked = request.headers.find("x-encrypted")) enciphered = request::encrypted_field_names(*marked);
    w.string(util::json::to_text(redact_json_value(*context.body, enciphered)));
  }
  if (o.http_code != 0) {
    w.key("http_code");
    w.string(std::to_string(o.http_code));
  }
  if (o.network_failure) {
    w.key("network_code");
    w.string("-1");
  }
  w.key("server_code");
  w.string(std::to_string(o.server_code));
  w.key("uber_trace_id");
  w.string(trace_id);
  if (!o.msg.empty()) {
    w.key("msg");
    w.string(o.msg);
  }
  if (o.dns) {
    if (auto addresses = cached_addresses(request.url); !addresses.empty()) {
      w.key("dns");
      w.string(addresses);
    }
  }
  w.end_object();
  w.end_object();
  return w.take();
}

BeaconService::BeaconService(BeaconClient beacon, std::unique_ptr<service::Service> service)
    : beacon_(std::move(beacon)), service_(std::move(service)) {}

std::string BeaconService::debug() const {
  return fmt::format("BeaconService {{ beacon: {}, service: {} }}", beacon_.debug(), service_->debug());
}

std::unique_ptr<service::Service> BeaconService::clone_box() const {
  return std::make_unique<BeaconService>(beacon_, service_->clone_box());
}

service::TransportClientPtr BeaconService::client() const { return service_->client(); }

void BeaconService::set_client(service::TransportClientPtr client) { service_->set_client(std::move(client)); }

http::AsyncResult<service::ApiResponse> BeaconService::call(const service::RequestContext& context,
                                                            const helper::tls::Request& request) {
  MC_STAGE(beacon);
  const auto start = runtime::wall_now();
  const std::string trace_id = new_uber_trace_id(start);
  helper::tls::Request attempt = request;
  attempt.headers.insert("uber-trace-id", trace_id);

  auto inner = service_->call(context, attempt);
  auto answer = co_await std::move(inner);

  const auto elapsed = runtime::wall_now() - start;
  const std::uint64_t elapsed_ms =
      elapsed.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                          : 0;
  (void)beacon_.submit(BeaconType::Request, request_beacon_json(context, attempt, answer, trace_id, elapsed_ms));
  MC_STAGE(beacon_done);
  co_return answer;
}

}  // namespace engine::api::beacon
