// Test support: a loopback HTTPS back-end with a client that trusts it, the published application
// description and an in-memory session store holding a token. For tests only.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/api/http/client.h"
#include "engine/api/session/fake_store.h"
#include "engine/api/session/global.h"
#include "engine/app/app_info.h"
#include "engine/helper/tls/transport.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace engine::components::user::testing {

// Connects a test to a loopback back-end. The constructor publishes the fixed application facts
// built here, installs a session store that already holds a token, and writes the test CA to a
// file. client() then builds an HTTP client whose transport is given that CA file, and install()
// makes such a client the shared one. The constructor and install() both set process-wide state,
// so a later TestBackend takes over from an earlier one.
inline app::AppInfo test_app_info() {
  app::AppInfo info;
  info.version = "2.4.0";
  info.build = "240";
  info.kind = app::AppKind::Pro;
  info.device = app::DeviceInfo{"dev-1", "desk", "Model 7"};
  info.os = app::OsInfo{"linux", "6.1.0"};
  return info;
}

class TestBackend {
 public:
  TestBackend() {
    app::publish_app_info(test_app_info());
    store->values["token"] = "session-token";
    api::session::replace_session_store(std::make_shared<api::session::testing::FakeStore>(store));
    ca_file_ = mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string();
  }

  // A client for the server, trusting the test CA.
  api::http::HttpClientPtr client() {
    auto builder = helper::tls::build_api_client({});
    // Must be set before build(), which makes the transport from these settings.
    builder.settings().extra_ca_file = ca_file_;
    auto transport = builder.build();
    return std::make_shared<const api::http::HttpClient>(
        api::http::update_service_client(api::http::set_base_url(api::http::new_http_client(), server.url("/")), transport));
  }

  // Makes `client()` the process-wide shared client.
  void install() { api::http::install_global_http_client(client()); }

  // {"code":0,"message":"","data":DATA}
  static mc::testing::HttpReply ok(std::string data) {
    // `data` is pasted in unescaped, so it must itself be JSON text: a string value needs its own
    // quotes.
    return mc::testing::HttpReply::json(R"({"code":0,"message":"","data":)" + data + "}");
  }

  // Initialised before the constructor body runs, which puts the token in it and hands the same
  // object to the FakeStore.
  std::shared_ptr<api::session::testing::FakeStore::Shared> store =
      std::make_shared<api::session::testing::FakeStore::Shared>();
  mc::testing::HttpServer server{mc::testing::HttpServer::https()};

 private:
  mc::testing::TempDir dir_;
  std::string ca_file_;
};

inline constexpr std::string_view member_json =
    R"({"member": {"uuid": "u-1", "member_id": "m-1", "nickname": "n", "email": "e", "mobile": "p", "country_code": 852},
        "setting": null})";

// The mark "va" makes account_map() set `is_va`; the map key is ("zq", "a1").
inline constexpr std::string_view account_list_json =
    R"({"status": [{"no": "1", "account_channel": "zq", "account_open": true, "aaid": "a1", "deposit": true,
        "mark": ["va"], "account_type": "M", "setting": {}}]})";

}  // namespace engine::components::user::testing
