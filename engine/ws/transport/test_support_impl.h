// Private test support of the WebSocket modules: connecting to the loopback test server, waiting
// (by a bounded real time, never asserting on it) for something another thread does, and a server's
// frames written byte by byte.
#pragma once

#include <chrono>
#include <cstdint>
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

// A server frame (never masked) with the shortest length form; `first` is the frame's first byte
// (final bit, reserved bits, opcode).
inline std::string server_frame(unsigned char first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += '\x7e';
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += '\x7f';
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff);
  }
  return f + payload;
}

inline api::http::Result<WsStream> connect_now(const std::string& url, const ConnectOptions& options = {}) {
  return runtime::run(connect_websocket(parse_url(url), options));
}

}  // namespace engine::ws::transport::testing
