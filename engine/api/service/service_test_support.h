// Test fixture for the service layers: a private io_context that the test drives, a scripted
// bottom service, a client for building requests and a fresh in-memory session store.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/api/clock/clock.h"
#include "engine/api/http/client.h"
#include "engine/api/service/fake_service.h"
#include "engine/api/session/global.h"
#include "engine/runtime/test_support.h"

namespace engine::api::service::testing {

namespace asio = boost::asio;

// The defaults describe a bodiless GET of /v1/x, so a test names only what differs and two empty
// specs are identical requests.
struct CallSpec {
  helper::tls::Method method = helper::tls::Method::Get;
  std::string path = "/v1/x";
  std::optional<util::json::Value> body;
  std::string channel;
  std::vector<std::pair<std::string, std::string>> headers;
  bool owned = false;  // handed over with `call_owned` instead of lent to `call`
};

// Shared by the test and the running coroutine. The result stays empty until the call has ended,
// with an answer or an error.
struct PendingCall {
  std::optional<http::Result<ApiResponse>> result;
  bool done() const { return result.has_value(); }
};

class ServiceFixture : public ::testing::Test {
 protected:
  asio::io_context ctx;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  http::HttpClient client{{}, *http::Url::parse("https://api.test/"), nullptr, {}};
  std::unordered_map<std::string, std::string> meta;
  session::SessionStorePtr store;

  void SetUp() override {
    store = session::session_default_init();
    session::replace_session_store(store);
    // The clock offset outlives a single test, so it is cleared both before and after each one.
    clock::set_clock_offset(0);
  }
  void TearDown() override { clock::set_clock_offset(0); }

  std::unique_ptr<Service> fake() { return std::make_unique<FakeService>(script); }

  // Returns with the call under way, not necessarily finished: tests read the script's count
  // straight after it. The service must live until the call ends.
  std::shared_ptr<PendingCall> start(Service& service, CallSpec req) {
    auto call = std::make_shared<PendingCall>();
    asio::co_spawn(ctx, run(service, std::move(req), call), asio::detached);
    runtime::settle(ctx);
    return call;
  }
  bool finish(const std::vector<std::shared_ptr<PendingCall>>& calls) {
    return runtime::run_until(ctx, [&] {
      for (const auto& c : calls)
        if (!c->done()) return false;
      return true;
    });
  }
  http::Result<ApiResponse> call(Service& service, CallSpec req) {
    auto c = start(service, std::move(req));
    EXPECT_TRUE(finish({c})) << "the call did not finish";
    // Stands in for the missing result, so that a call that never finished fails the test without
    // an empty optional being read.
    if (!c->done()) return std::unexpected(http::ApiError::other(http::ErrorCode::General, "unfinished"));
    return *c->result;
  }
  std::optional<std::string> get(std::string key) { return runtime::block_on(ctx, store->get(std::move(key))); }
  void set(std::string key, std::string value) { runtime::block_on(ctx, store->set(std::move(key), std::move(value))); }

 private:
  // The spec and the call record are taken by value and live in this frame, where the context
  // points at the body. An exception thrown here is dropped by asio::detached, and the call then
  // stays without a result.
  asio::awaitable<void> run(Service& service, CallSpec req, std::shared_ptr<PendingCall> call) {
    auto request = http::new_request(client, req.method, req.path);
    if (!request) throw std::runtime_error(request.error());
    for (auto& [name, value] : req.headers) request->headers.insert(name, value);
    RequestContext context{client.base_url, req.channel, req.body ? &*req.body : nullptr, client, meta, nullptr};
    auto sending = req.owned ? service.call_owned(context, *request) : service.call(context, *request);
    call->result = co_await std::move(sending);
  }
};

// Gives 0 for a success and also for an error that is not an HTTP one, so 0 alone does not prove
// that the call succeeded.
inline std::int32_t back_end_code(const http::Result<ApiResponse>& r) {
  return !r && r.error().is_http() ? r.error().as_http().code : 0;
}

}  // namespace engine::api::service::testing
