#include "engine/api/beacon/service.h"

#include <atomic>
#include <charconv>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/beacon/record_buffers.h"
#include "engine/api/beacon/request_record.h"
#include "engine/api/http/url.h"
#include "engine/api/request/render.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/runtime/clock.h"
#include "engine/util/json/write.h"
#include "engine/util/text/decimal_append.h"

namespace engine::api::beacon {

namespace {

std::atomic<DnsCacheLookup> dns_cache_lookup{nullptr};

// Views into the answer, which outlives the record.
struct Outcome {
  std::uint64_t http_code = 0;
  bool network_failure = false;
  std::int64_t server_code = 0;
  std::string_view msg;
  std::string_view request_id;
  bool dns = false;  // a request without answer whose code asks for the cached addresses
};

std::string_view header_text(const helper::tls::AnswerHeaders& headers, std::string_view name) {
  auto it = headers.find(name);
  return it != headers.end() ? std::string_view(it->second) : std::string_view();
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
    if (e.error) o.msg = e.error->text;
    o.dns = e.code == http::ErrorCode::SendingRequest || e.code == http::ErrorCode::Timeout ||
            e.code == http::ErrorCode::TimeoutNonRetry;
  }
  return o;
}

// ,"<key>":"<text>" (the comma unless it is the object's first member)
void append_member(std::string& out, bool& first, std::string_view key, std::string_view text) {
  if (!first) out += ',';
  first = false;
  util::json::append_quoted(out, key);
  out += ':';
  util::json::append_quoted(out, text);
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

void write_request_beacon_json(std::string& out, const service::RequestContext& context,
                               const helper::tls::Request& request, const http::Result<service::ApiResponse>& answer,
                               std::string_view trace_id, std::uint64_t elapsed_ms) {
  const Outcome o = classify(answer);
  std::optional<std::string> query;
  if (context.body != nullptr && !context.body->is_null()) {
    // The fields named in "x-encrypted" reach this layer deciphered: they stay out of the record.
    std::unordered_set<std::string> enciphered;
    if (const std::string* marked = request.headers.find("x-encrypted")) enciphered = request::encrypted_field_names(*marked);
    query = util::json::to_text(redact_json_value(*context.body, enciphered));
  }
  std::string dns;
  if (o.dns) dns = cached_addresses(request.url);
  const std::string_view method = helper::tls::method_text(request.method);

  // Written by hand into room reserved once (one is made for every request); the texts that may
  // need escaping get a sixth more.
  std::size_t room = 200 + o.request_id.size() + method.size() + trace_id.size() +
                     (request.url.size() + o.msg.size() + (query ? query->size() : 0) + dns.size()) * 7 / 6;
  for (const auto& [key, value] : context.meta) room += 6 + (key.size() + value.size()) * 7 / 6;
  out.clear();
  out.reserve(room);

  out += R"({"type":"1","value":")";
  util::text::append_decimal(out, elapsed_ms);
  out += R"(","request_id":)";
  util::json::append_quoted(out, o.request_id);
  // "<METHOD>:<url>": the method's name never needs escaping; the url's quoted text loses its
  // opening quote.
  out += R"(,"object":")";
  out += method;
  out += ':';
  const std::size_t url_at = out.size();
  util::json::append_quoted(out, request.url);
  out.erase(url_at, 1);
  out += R"(,"ext":{)";
  bool first = true;
  for (const auto& [key, value] : context.meta) append_member(out, first, key, value);
  if (query) append_member(out, first, "query", *query);
  if (o.http_code != 0) {
    if (!first) out += ',';
    first = false;
    out += R"("http_code":")";
    util::text::append_decimal(out, o.http_code);
    out += '"';
  }
  if (o.network_failure) {
    if (!first) out += ',';
    first = false;
    out += R"("network_code":"-1")";
  }
  if (!first) out += ',';
  out += R"("server_code":")";
  util::text::append_decimal(out, o.server_code);
  out += R"(","uber_trace_id":)";
  util::json::append_quoted(out, trace_id);
  if (!o.msg.empty()) {
    out += R"(,"msg":)";
    util::json::append_quoted(out, o.msg);
  }
  if (!dns.empty()) {
    out += R"(,"dns":)";
    util::json::append_quoted(out, dns);
  }
  out += "}}";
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
  return traced_call(context, request, nullptr);
}

http::AsyncResult<service::ApiResponse> BeaconService::call_owned(const service::RequestContext& context,
                                                                  helper::tls::Request& request) {
  return traced_call(context, request, &request);
}

http::AsyncResult<service::ApiResponse> BeaconService::traced_call(const service::RequestContext& context,
                                                                   const helper::tls::Request& request,
                                                                   helper::tls::Request* owned) {
  MC_STAGE(beacon);
  const auto start = runtime::wall_now();
  const UberTraceId trace = new_uber_trace_id(start);
  const std::string_view trace_id = trace.view();
  // A caller done with its request hands it over and the attempt is that request; a borrowed one
  // is copied, with room for the trace id.
  helper::tls::Request copy;
  if (owned == nullptr) {
    copy.method = request.method;
    copy.url = request.url;
    copy.headers = helper::tls::HeaderMap(request.headers, request.headers.size() + 1);
    copy.body = request.body;
    copy.timeout = request.timeout;
  } else {
    owned->headers.reserve(owned->headers.size() + 1);
  }
  helper::tls::Request& attempt = owned != nullptr ? *owned : copy;
  attempt.headers.insert("uber-trace-id", std::string(trace_id));

  // The layer's own copy is handed over to the inner layer, and the record then reads the caller's
  // request (the same url, method and headers but for the trace id, which the record takes on its
  // own). A request handed over here is only lent on: the record needs its url, method and headers
  // afterwards.
  auto inner = owned == nullptr ? service_->call_owned(context, copy) : service_->call(context, attempt);
  auto answer = co_await std::move(inner);
  const helper::tls::Request& recorded = owned == nullptr ? request : attempt;

  const auto elapsed = runtime::wall_now() - start;
  const std::uint64_t elapsed_ms =
      elapsed.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())
                          : 0;
  std::string record = take_record_buffer();
  write_request_beacon_json(record, context, recorded, answer, trace_id, elapsed_ms);
  (void)beacon_.submit(BeaconType::Request, std::move(record));
  MC_STAGE(beacon_done);
  co_return answer;
}

}  // namespace engine::api::beacon
