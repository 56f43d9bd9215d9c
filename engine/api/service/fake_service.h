// A scripted bottom service for tests of the layers above it: every call is recorded (request,
// JSON body, account channel) and answered by the script's handler. Calls can be held until a
// number of calls has arrived (to make concurrent failures meet), held by a predicate until the
// test releases them, or delayed on the engine clock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/api/service/service.h"
#include "engine/runtime/timer.h"
#include "engine/runtime/watch.h"
#include "engine/util/json/parse.h"

namespace engine::api::service::testing {

// Holds copies, because the context only points to the body and a test reads the record after the
// call has ended.
struct Seen {
  helper::tls::Request request;
  std::optional<util::json::Value> body;
  std::string account_channel;

  const std::string* header(std::string_view name) const { return request.headers.find(name); }
  std::string path() const {
    auto start = request.url.find('/', request.url.find("://") + 3);
    auto path = start == std::string::npos ? std::string("/") : request.url.substr(start);
    return path.substr(0, path.find('?'));
  }
};

// Shared by the test and every clone of the fake. The mutex guards the record and the settings
// that a call reads; the two watches are signalled outside it.
struct Script {
  using Handler = std::function<http::Result<ApiResponse>(const Seen&, std::size_t index)>;

  std::mutex mutex;
  Handler handler = [](const Seen&, std::size_t) { return http::Result<ApiResponse>(ApiResponse{}); };
  std::vector<Seen> seen;
  std::size_t meet = 0;                             // calls wait until this many have arrived
  std::function<bool(const Seen&)> hold;            // held until `release()`
  std::function<runtime::Duration(const Seen&)> delay;  // engine-clock delay before answering
  runtime::Watch<std::size_t> arrivals{std::size_t{0}};
  runtime::Watch<bool> released{false};

  // The flag stays true, so calls that would be held later pass at once.
  void release() { released.sender.send_replace(true); }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  // Returns a copy, so a test can index it while further calls are being recorded.
  std::vector<Seen> calls() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::size_t count_path(std::string_view path) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& s : seen) n += s.path() == path;
    return n;
  }
};

// Clones share the script, so their calls land in one record, but each has its own client pointer.
class FakeService final : public Service {
 public:
  explicit FakeService(std::shared_ptr<Script> script, TransportClientPtr client = nullptr)
      : script_(std::move(script)), client_(std::move(client)) {}

  std::string debug() const override { return "FakeService"; }
  std::unique_ptr<Service> clone_box() const override { return std::make_unique<FakeService>(script_, client_); }
  TransportClientPtr client() const override { return client_; }
  void set_client(TransportClientPtr client) override { client_ = std::move(client); }

  http::AsyncResult<ApiResponse> call(const RequestContext& context, const helper::tls::Request& request) override {
    // The local pointer keeps the script alive across the waits below, which use neither `this`
    // nor the caller's context and request.
    auto script = script_;
    Seen seen{request, std::nullopt, context.account_channel};
    if (context.body != nullptr) seen.body = *context.body;
    std::size_t index = 0;
    runtime::WatchReceiver<std::size_t> arrivals = script->arrivals.receiver;
    runtime::WatchReceiver<bool> released = script->released.receiver;
    std::function<bool(const Seen&)> hold;
    std::function<runtime::Duration(const Seen&)> delay;
    std::size_t meet = 0;
    {
      // Taking the index and appending under one lock makes `index` the call's position in `seen`,
      // even when calls arrive together.
      std::lock_guard lock(script->mutex);
      index = script->seen.size();
      script->seen.push_back(seen);
      hold = script->hold;
      delay = script->delay;
      meet = script->meet;
    }
    // Raised after the call is recorded, so whoever wakes on the count finds the entry in `seen`.
    script->arrivals.sender.send_modify([](std::size_t& n) {
      ++n;
      return true;
    });
    // With meet 3, calls 0 and 1 wait until call 2 brings the count to 3, and call 3 onwards skips
    // the wait. The count is checked before waiting, so an earlier arrival is not missed.
    if (index < meet) {
      while (arrivals.borrow_and_mark() < meet)
        if (!co_await arrivals.changed()) break;
    }
    if (hold && hold(seen)) {
      while (!released.borrow_and_mark())
        if (!co_await released.changed()) break;
    }
    if (delay) co_await runtime::sleep_for(delay(seen));
    Script::Handler handler;
    {
      // Read only after the waits, so a test can swap the handler while calls are held. The copy
      // runs outside the lock, which lets a handler use count() or calls() without a deadlock.
      std::lock_guard lock(script->mutex);
      handler = script->handler;
    }
    co_return handler(seen, index);
  }

 private:
  std::shared_ptr<Script> script_;
  TransportClientPtr client_;
};

// Answers for scripts.
inline http::Result<ApiResponse> ok(std::string_view json_text, helper::tls::AnswerHeaders headers = {}) {
  // `json_text` must be valid JSON, since the parse result is dereferenced directly.
  return ApiResponse{*util::json::parse(json_text), std::move(headers)};
}
// The default status 200 models an error reported inside a successful HTTP answer, told apart by
// `code` alone.
inline http::Result<ApiResponse> back_end_error(std::int32_t code, std::uint16_t status = 200) {
  http::HttpError e;
  e.status = status;
  e.code = code;
  e.detail = "scripted";
  return std::unexpected(http::ApiError::http(std::move(e)));
}
// A time-out gets the code Timeout for GET and TimeoutNonRetry for other methods; other kinds
// become SendingRequest, with `kind` itself kept in the failure.
inline http::Result<ApiResponse> transport_error(helper::tls::FailureKind kind, helper::tls::Method method) {
  auto code = kind == helper::tls::FailureKind::Timeout
                  ? (method == helper::tls::Method::Get ? http::ErrorCode::Timeout : http::ErrorCode::TimeoutNonRetry)
                  : http::ErrorCode::SendingRequest;
  return std::unexpected(http::ApiError::request(code, "", http::RequestFailure{kind, "scripted failure"}));
}

}  // namespace engine::api::service::testing
