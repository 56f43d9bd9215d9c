// Test support for the portfolio queries: a loopback HTTPS back-end with a CA made at test time, a
// client over the engine's real transport and service, and a way to run a query on the engine
// runtime and wait for it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/api/http/client.h"
#include "engine/api/service/transport_service.h"
#include "engine/app/app_info.h"
#include "engine/helper/tls/transport.h"
#include "engine/runtime/test_support.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::components::portfolio::api::testing {

using mc::testing::Gate;
using mc::testing::HttpReply;
using mc::testing::HttpRequest;
using mc::testing::HttpServer;

inline std::string envelope(std::string_view data) { return R"({"code":0,"message":"","data":)" + std::string(data) + "}"; }

class QueryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app::AppInfo info;
    info.version = "1.0.0";
    info.kind = app::AppKind::Pro;
    app::publish_app_info(std::move(info));
  }

  QueryTest() {
    auto builder = helper::tls::build_api_client({});
    builder.settings().extra_ca_file = mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string();
    auto transport = builder.build();
    client_ = std::make_shared<const ::engine::api::http::HttpClient>(::engine::api::http::HttpClient{
        {}, *::engine::api::http::Url::parse(server_.url("/")),
        std::make_shared<::engine::api::service::TransportService>(transport), {}});
  }

  // A client of the same transport for another server.
  ::engine::api::http::HttpClientPtr client_for(const HttpServer& server) const {
    return std::make_shared<const ::engine::api::http::HttpClient>(
        ::engine::api::http::HttpClient{{}, *::engine::api::http::Url::parse(server.url("/")), client_->service, {}});
  }

  // Expects error 40003 with `reason`.
  template <class T>
  static void expect_unmarshal(const ::engine::api::http::Result<T>& r, const std::string& reason) {
    ASSERT_FALSE(r) << reason;
    ASSERT_TRUE(r.error().is_other()) << reason;
    EXPECT_EQ(r.error().as_other().code, ::engine::api::http::ErrorCode::Unmarshal);
    EXPECT_EQ(r.error().as_other().reason, reason);
  }

  // Runs `task` on the engine runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = runtime::start(std::move(task));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("query did not finish");
    return future.get();
  }

  mc::testing::TempDir dir_;
  HttpServer server_{HttpServer::https()};
  ::engine::api::http::HttpClientPtr client_;
};

}  // namespace engine::components::portfolio::api::testing
