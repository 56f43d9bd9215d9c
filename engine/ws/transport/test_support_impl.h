// Private test support of the WebSocket modules: connecting to the loopback test server, waiting
// (by a bounded real time, never asserting on it) for something another thread does.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/runtime/test_support.h"
#include "engine/ws/transport/connect.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/ws_server.h"

namespace engine::ws::transport::testing {

using engine::runtime::eventually;

inline api::http::Url parse_url(const std::string& text) {
  auto u = api::http::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return *u;
}

// Trust of the shared test CA, written once per test.
struct TestTrust {
  mc::testing::TempDir dir;
  ConnectOptions options{mc::testing::shared_test_ca().write_cert_pem(dir.path()).string()};
};

inline api::http::Result<WsStream> connect_now(const std::string& url, const ConnectOptions& options = {}) {
  return runtime::run(connect_websocket(parse_url(url), options));
}

}  // namespace engine::ws::transport::testing
