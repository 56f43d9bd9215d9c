#include "engine/api/service/singleflight_service.h"

#include <array>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/request/render.h"
#include "engine/helper/singleflight/singleflight.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/log/log.h"
#include "engine/log/redact.h"
#include "engine/util/crypto/digest.h"
#include "engine/util/text/utf8.h"

namespace engine::api::service {

namespace {

constexpr std::string_view log_target = "engine::api::service::singleflight";

}  // namespace

void request_flight_key_into(const helper::tls::Request& request, std::string& key) {
  // The value of each name the key reads, found in one walk over the headers (eight lookups would
  // walk them eight times): the key's fields, then the credentials. A header map keeps its names
  // in lower case, once each.
  constexpr std::array<std::string_view, 8> names = {"account-channel", "x-target-aaid",   "x-target-org-id", "accept-language",
                                                     "x-prefer-language", "authorization", "x-authorization", "cookie"};
  constexpr std::size_t fields = 5;
  std::array<const std::string*, names.size()> values{};
  for (const auto& [name, value] : request.headers) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (name == names[i]) {
        values[i] = &value;
        break;
      }
    }
  }
  std::size_t size = fields + request.url.size();
  for (std::size_t i = 0; i < fields; ++i) size += values[i] != nullptr ? values[i]->size() : 0;
  key.clear();
  key.reserve(size);
  for (std::size_t i = 0; i < fields; ++i) {
    if (values[i] != nullptr) key += *values[i];
    key += ':';
  }
  if (!util::text::is_valid_utf8(key)) key = request::utf8_lossy(key);
  key += request.url;
  std::string credentials;
  for (std::size_t i = fields; i < names.size(); ++i) {
    if (values[i] != nullptr) credentials += fmt::format("{}={}\n", names[i], *values[i]);
  }
  if (!credentials.empty()) key += "\ncredentials:" + util::crypto::sha256_hex(credentials);
}

std::string request_flight_key(const helper::tls::Request& request) {
  std::string key;
  request_flight_key_into(request, key);
  return key;
}

struct SingleflightService::Group {
  helper::singleflight::SingleFlight<http::Result<ApiResponse>> flight;
};

SingleflightService::SingleflightService(std::unique_ptr<Service> service, runtime::Duration timeout)
    : service_(std::move(service)), group_(std::make_unique<Group>(Group{helper::singleflight::SingleFlight<http::Result<ApiResponse>>(timeout)})) {}

SingleflightService::~SingleflightService() = default;

std::string SingleflightService::debug() const {
  return fmt::format("SingleflightService {{ service: {}, group: SingleFlight }}", service_->debug());
}

std::unique_ptr<Service> SingleflightService::clone_box() const {
  return std::make_unique<SingleflightService>(service_->clone_box(), group_->flight.timeout());
}

TransportClientPtr SingleflightService::client() const { return service_->client(); }

void SingleflightService::set_client(TransportClientPtr client) { service_->set_client(std::move(client)); }

namespace {

using Flight = helper::singleflight::SingleFlight<http::Result<ApiResponse>>;

// The answer for the caller from its flight's outcome.
http::Result<ApiResponse> answer_of(Flight::Outcome&& outcome, const std::string& key) {
  if (outcome) return std::move(*outcome);
  if (outcome.error() == helper::singleflight::SingleFlightError::Timeout) {
    LOG_DEBUG(log_target, "request {} singleflight timeout", log::redact_url(key));
    return std::unexpected(http::ApiError::other(http::ErrorCode::Timeout, "operation timeout"));
  }
  LOG_ERROR(log_target, "request {} singleflight error: {}", log::redact_url(key), helper::singleflight::error_name(outcome.error()));
  return std::unexpected(http::ApiError::other(http::ErrorCode::Deduplicated, "error deduplicated"));
}

// The flight of `request`'s key. The key is written into storage of the thread's own, which keeps
// its room from call to call, and copied only into a new flight's record (which keeps its room
// too): a call makes no key text of its own.
Flight::Call enter_flight(Flight& flight, const helper::tls::Request& request) {
  thread_local std::string key;
  request_flight_key_into(request, key);
  return flight.enter_copy(key);
}

// A GET's way through its flight (see the top of the header). `owned`: the same request, when the
// caller handed it over to be taken (see `Service::call_owned`); it is handed down the same way.
// The flight's steps are taken in this frame; the layer below's operation is made only when this
// call leads (a follower sends nothing).
http::AsyncResult<ApiResponse> call_in_flight(Flight& flight, Service& below, const RequestContext& context,
                                              const helper::tls::Request& request, helper::tls::Request* owned) {
  auto call = enter_flight(flight, request);
  if (call.leads()) {
    auto work = owned != nullptr ? below.call_owned(context, *owned) : below.call(context, request);
    auto answer = (co_await call.run(std::move(work))).take();
    // The leader's answer goes up from where it is; the timed-out flight's error is made here.
    const bool in_time = call.end(answer);
    MC_STAGE(singleflight_done);
    if (in_time) co_return std::move(*answer);
    co_return answer_of(Flight::Outcome(std::unexpect, helper::singleflight::SingleFlightError::Timeout), call.key());
  }
  const auto end = co_await call.wait();
  auto outcome = call.followed(end);
  MC_STAGE(singleflight_done);
  co_return answer_of(std::move(outcome), call.key());
}

}  // namespace

http::AsyncResult<ApiResponse> SingleflightService::call(const RequestContext& context, const helper::tls::Request& request) {
  MC_STAGE(singleflight);
  // Other methods pass straight through: the layer below's own operation is handed back as it is,
  // without a frame of this layer around it.
  if (request.method != helper::tls::Method::Get) return service_->call(context, request);
  return call_in_flight(group_->flight, *service_, context, request, nullptr);
}

http::AsyncResult<ApiResponse> SingleflightService::call_owned(const RequestContext& context, helper::tls::Request& request) {
  MC_STAGE(singleflight);
  if (request.method != helper::tls::Method::Get) return service_->call_owned(context, request);
  return call_in_flight(group_->flight, *service_, context, request, &request);
}

}  // namespace engine::api::service
