// Test support of the host-resolution tests: running a task on the engine runtime, a scripted
// system resolver, and a fixture that points DNS over HTTPS at a loopback server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <set>

#include <netdb.h>

#include <fmt/format.h>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/api/dns/cache.h"
#include "engine/api/dns/doh.h"
#include "engine/api/dns/system.h"
#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace engine::api::dns::testing {

using namespace std::chrono_literals;
using runtime::start;
using runtime::run;

// A system resolver answering from a table; a held host blocks its lookup until released.
class FakeSystemResolver {
 public:
  using Answer = std::expected<AddressList, SystemLookupError>;

  void answer(const std::string& host, AddressFamily family, Answer a) {
    std::lock_guard lock(state_->mutex);
    state_->answers[{host, family}] = std::move(a);
  }
  void hold(const std::string& host) {
    std::lock_guard lock(state_->mutex);
    state_->held.insert(host);
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->held.clear();
    state_->cv.notify_all();
  }
  int calls() const { return state_->calls.load(); }
  bool wait_for_calls(int n) const {
    for (int i = 0; i < 2000 && state_->calls.load() < n; ++i) std::this_thread::sleep_for(5ms);
    return state_->calls.load() >= n;
  }
  void install() {
    set_system_lookup_for_tests([state = state_](const std::string& host, AddressFamily family) -> Answer {
      state->calls.fetch_add(1);
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [&] { return !state->held.contains(host); });
      auto it = state->answers.find({host, family});
      if (it == state->answers.end())
        return std::unexpected(lookup_error_from_code(EAI_NONAME, 0));
      return it->second;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::pair<std::string, AddressFamily>, Answer> answers;
    std::set<std::string> held;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline const ResolverData& test_credentials() {
  static const ResolverData data{"10086", "ak-test-01", "s3cr3t-signing"};
  return data;
}

inline std::string doh_json(std::string_view answers) { return fmt::format(R"({{"Status":0,"Answer":[{}]}})", answers); }

class DohFixture : public ::testing::Test {
 protected:
  DohFixture() : ca_file_(mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string()) {
    dns_cache_clear_for_tests();
    DohSettings s;
    s.origin = doh_.origin();
    s.credentials = test_credentials();
    s.extra_ca_file = ca_file_;
    s.fixed_ts = 1700000000;
    // Real-time queries get a generous limit: a TLS handshake under the sanitizers on a loaded
    // machine can take longer than the 500 ms of production. Tests of the limit itself set it back.
    s.time_limit = std::chrono::seconds(20);
    s.transfer_time_limit = std::chrono::seconds(20);
    settings_ = s;
    override_doh_settings(std::move(s));
    system_.install();
  }

  void set_doh_time_limit(std::chrono::milliseconds limit) {
    settings_.time_limit = limit;
    override_doh_settings(settings_);
  }
  ~DohFixture() override {
    system_.release();
    set_system_lookup_for_tests({});
    reset_doh_settings();
    dns_cache_clear_for_tests();
  }

  // Requests of the DoH server for `host` ("name=" of the query).
  std::size_t doh_requests_for(std::string_view host) const {
    std::size_t n = 0;
    for (const auto& r : doh_.requests())
      if (r.query().ends_with("&name=" + std::string(host))) ++n;
    return n;
  }

  mc::testing::TempDir dir_;
  std::string ca_file_;
  DohSettings settings_;
  mc::testing::HttpServer doh_{mc::testing::HttpServer::https()};
  FakeSystemResolver system_;
  log::LogCapture logs_;
};

inline SocketAddress addr(std::string_view text) {
  auto a = parse_ip_literal(text);
  if (!a) throw std::invalid_argument(std::string(text));
  return *a;
}

}  // namespace engine::api::dns::testing
