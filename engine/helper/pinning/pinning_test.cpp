/*
 * Checks certificate pinning end to end: one local HTTPS server acts both as the pinned host and
 * as the back end that hands out the current certificate. Each transfer's handshake compares the
 * presented certificate with the pins first, and a mismatch leads to a fetch through the shared
 * HTTP client, whose answer decides. The tests steer this by choosing the pinned PEM, the fetch
 * route's reply and the shared client's port, then read the outcome from the transfer, the
 * telemetry events, the captured log and the requests the server saw. The shared client, API key
 * and telemetry callback are global, so the fixture installs them again for each test.
 */
#include "engine/helper/pinning/pinning.h"

#include <future>

#include <gtest/gtest.h>

#include "engine/api/http/client.h"
#include "engine/api/transport_hooks/server_cert.h"
#include "engine/api/transport_hooks/transport_hooks.h"
#include "engine/app/app_info.h"
#include "engine/app/services.h"
#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"
#include "engine/util/base64.h"
#include "engine/util/crypto/crypto.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::helper::pinning {
namespace {

using namespace std::chrono_literals;
using api::transport_hooks::fetch_server_cert;
using api::transport_hooks::install_engine_transport_hooks;
using runtime::start;
using runtime::run;
using mc::testing::HttpReply;
using mc::testing::HttpServer;

// 41 characters, more than the 32 that `cert_answer` uses as the cipher key, so deciphering works
// only if the code under test also cuts the secret to its first 32.
constexpr std::string_view long_secret = "0123456789abcdef0123456789abcdef-and-more";

app::ApiKeyPair long_key(app::AppKind, app::Env) { return {"key", std::string(long_secret)}; }
// 31 characters, one below the 32 the cipher key needs: the boundary case for the "too short"
// refusal.
app::ApiKeyPair short_key(app::AppKind, app::Env) { return {"key", "only-31-bytes-long-secret-text!"}; }

std::string der_text(const mc::testing::CertifiedKey& k) {
  auto der = k.cert_der();
  return std::string(der.begin(), der.end());
}

// The back-end's answer carrying `der` enciphered under the long secret.
std::string cert_answer(std::string_view der) {
  // 16 bytes, the AES block size that CBC needs for its IV; it travels base64-encoded next to the
  // content.
  std::string iv = "0123456789ABCDEF";
  auto params = util::crypto::new_cbc_cipher(long_secret.substr(0, 32), iv);
  std::string content = util::base64_encode(util::crypto::aes_cbc_encrypt(params, der));
  return R"({"code":0,"message":"ok","data":{"action":"a","content":")" + content + R"(","checksum":"c","iv":")" +
         util::base64_encode(iv) + R"("}})";
}

// Events reported by the pinning code. The callback may run on a runtime thread while the test
// reads, so both sides take the mutex.
struct Telemetry {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  // Returns a copy made under the lock, so a test can index it while further events arrive.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class PinningTest : public ::testing::Test {
 protected:
  // Runs once for the suite, before the first fixture is built, as app info and hooks are
  // process-wide and no test changes them.
  static void SetUpTestSuite() {
    app::AppInfo info;
    info.version = "1.0.0";
    info.kind = app::AppKind::Pro;
    app::publish_app_info(info);
    install_engine_transport_hooks();
  }

  // The initializer uses `dir_`, and the body uses `server_` and `telemetry_`; this works because
  // members are built in declaration order before the body runs.
  PinningTest() : ca_file_(mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string()) {
    app::install_api_key_for(&long_key);
    set_base_port(server_.port());
    // The callback holds its own reference to the record, so a late call never touches a destroyed
    // fixture.
    set_pinning_telemetry([t = telemetry_](std::string_view id, std::string ext) {
      std::lock_guard lock(t->mutex);
      t->events.emplace_back(std::string(id), std::move(ext));
    });
    server_.on("/pinned", HttpReply::text("pinned ok"));
  }
  // Takes the callback out again, so handshakes after this test no longer report into its record.
  ~PinningTest() override { set_pinning_telemetry({}); }

  // The shared client's base URL (the fetch goes to the pinned host at this port).
  void set_base_port(std::uint16_t port) {
    tls::TransportSettings s;
    // The server's certificate comes from the test authority, so without this file the fetch's own
    // handshake would be refused.
    s.extra_ca_file = ca_file_;
    auto client = api::http::set_base_url(api::http::new_http_client(), fmt::format("https://127.0.0.1:{}/api", port));
    client = api::http::update_service_client(std::move(client), tls::TransportBuilder(std::move(s)).build());
    api::http::install_global_http_client(std::make_shared<const api::http::HttpClient>(std::move(client)));
  }

  // A client that pins `pem` for "localhost" only. With `idle_per_host` 0 no connection is kept,
  // so each transfer makes a new handshake and passes the pin check again.
  tls::TransportClientPtr pinned_client(std::string pem, std::size_t idle_per_host = 2) {
    tls::ClientTlsOptions options;
    options.pins["localhost"] = {std::move(pem)};
    tls::TransportBuilder builder = tls::build_api_client(options);
    builder.settings().extra_ca_file = ca_file_;
    builder.settings().idle_per_host = idle_per_host;
    return builder.build();
  }

  std::expected<tls::Response, tls::TransportFailure> get(const tls::TransportClientPtr& client) {
    tls::Request r;
    // The URL must name "localhost", since the pins are looked up by host name and an IP address
    // is not checked.
    r.url = server_.url("/pinned", "localhost");
    return run(client->execute(std::move(r)));
  }

  // Counts by path without the query, as the fetch's target also carries "?format=der".
  std::size_t fetches() const {
    std::size_t n = 0;
    for (const auto& r : server_.requests())
      if (r.path() == "/api/v1/domain/cert/public") ++n;
    return n;
  }

  // Order matters: the directory must exist before the CA file is written into it, and `other_ca_`
  // before it issues `other_`.
  mc::testing::TempDir dir_;
  std::string ca_file_;
  HttpServer server_{HttpServer::https()};  // presents the shared leaf ("A")
  mc::testing::TestCa other_ca_;
  mc::testing::CertifiedKey other_ = other_ca_.issue();  // "B", from an independent authority
  std::shared_ptr<Telemetry> telemetry_ = std::make_shared<Telemetry>();
  log::LogCapture logs_;
};

TEST_F(PinningTest, PinnedCertificateIsAcceptedWhateverTheFetchSays) {
  // The back end would answer with B, which differs from the presented A, so a fetch that took
  // part in the decision would make the transfer fail.
  server_.on("/api/v1/domain/cert/public", HttpReply::json(cert_answer(der_text(other_))));
  auto client = pinned_client(mc::testing::shared_leaf().cert_pem);
  auto answer = get(client);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->body, "pinned ok");
  auto events = telemetry_->all();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "SSLPinning");
  // "certs" is a string holding a bracketed list, not a JSON array.
  EXPECT_EQ(events[0].second, R"({"host":"localhost","certs":"[)" + mc::testing::shared_leaf().cert_md5_hex() + R"(]"})");
  EXPECT_TRUE(logs_.contains("enable ssl pinning for host localhost: [" + mc::testing::shared_leaf().cert_md5_hex() + "]"));
  EXPECT_EQ(fetches(), 0u) << "a matching certificate is accepted without a fetch";
}

TEST_F(PinningTest, MismatchWithTheFetchedCertificateFailsTheHandshake) {
  server_.on("/api/v1/domain/cert/public", HttpReply::json(cert_answer(der_text(other_))));
  // B is both pinned and fetched while the server presents A, so neither comparison matches.
  auto client = pinned_client(other_.cert_pem);
  auto answer = get(client);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, tls::FailureKind::UnknownIssuer) << answer.error().text;
  EXPECT_TRUE(logs_.contains("ssl pinning rejects request for host: localhost"));
  auto events = telemetry_->all();
  // The first event announces the pins, the second reports the refusal.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "SSLPinningFailed");
  EXPECT_EQ(events[1].second, R"({"host":"localhost","cert":")" + mc::testing::shared_leaf().cert_md5_hex() + R"("})");
  // The fetch went to the pinned host with the shared client's port and path, and is kept.
  auto fetch = server_.requests().at(0);
  EXPECT_EQ(fetch.target, "/api/v1/domain/cert/public?format=der");
  EXPECT_EQ(fetch.header("host"), fmt::format("localhost:{}", server_.port()));
  EXPECT_TRUE(fetch.header("user-agent").has_value());
  // The refused handshake left no connection to reuse, so this transfer checks again, and the
  // count of 1 shows that the fetched certificate was remembered.
  EXPECT_FALSE(get(client));
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(PinningTest, FetchedCertificateEqualToThePresentedOneIsAccepted) {
  server_.on("/api/v1/domain/cert/public", HttpReply::json(cert_answer(der_text(mc::testing::shared_leaf()))));
  // The pin B is outdated here, but the back end names A, the certificate presented, and that
  // overrides the mismatch.
  auto answer = get(pinned_client(other_.cert_pem));
  ASSERT_TRUE(answer) << answer.error().text;
}

TEST_F(PinningTest, EmptyContentExemptsTheHostForGood) {
  server_.on("/api/v1/domain/cert/public",
             HttpReply::json(R"({"code":0,"data":{"action":"a","content":"","checksum":"c","iv":"!"}})"));
  auto client = pinned_client(other_.cert_pem);
  ASSERT_TRUE(get(client));
  ASSERT_TRUE(get(client));
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(PinningTest, FailedFetchLeavesTheTrustStoreInChargeAndIsRetried) {
  // Takes a port from a server and stops it, so that nothing listens there and the fetch cannot
  // connect.
  std::uint16_t nowhere = [] {
    HttpServer closed;
    std::uint16_t p = closed.port();
    closed.stop();
    return p;
  }();
  set_base_port(nowhere);
  auto client = pinned_client(other_.cert_pem, /*idle_per_host=*/0);  // a handshake per transfer
  ASSERT_TRUE(get(client));
  ASSERT_TRUE(get(client));
  std::size_t requests = 0, failures = 0, skips = 0;
  for (const auto& e : logs_.events()) {
    // Each comparison adds 0 or 1; two transfers with a handshake each should give two of every
    // line.
    requests += e.message == "requesting server cert for host localhost";
    failures += e.message.starts_with("fail to get cert for host localhost with error: ");
    skips += e.message == "fail to request server cert for host localhost, and skip";
  }
  EXPECT_EQ(requests, 2u);
  EXPECT_EQ(failures, 2u);
  EXPECT_EQ(skips, 2u);

  // A kept connection has no second handshake, so no second fetch.
  auto keeping = pinned_client(other_.cert_pem);
  ASSERT_TRUE(get(keeping));
  ASSERT_TRUE(get(keeping));
  std::size_t later = 0;
  for (const auto& e : logs_.events()) later += e.message == "requesting server cert for host localhost";
  // Two lines from the transfers above plus one for the first handshake of `keeping`.
  EXPECT_EQ(later, 3u);

  // The trust store still applies: a server its store does not know is refused.
  HttpServer untrusted(HttpServer::https(other_ca_.issue()));
  tls::Request r;
  r.url = untrusted.url("/x", "localhost");
  auto answer = run(client->execute(std::move(r)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, tls::FailureKind::UnknownIssuer);
}

TEST_F(PinningTest, ConcurrentHandshakesShareOneFetch) {
  // Holds back the fetch's reply until opened, which keeps the first fetch pending while the
  // second handshake arrives.
  mc::testing::Gate gate;
  server_.on("/api/v1/domain/cert/public",
             HttpReply{.headers = {{"Content-Type", "application/json"}},
                       .body = cert_answer(der_text(mc::testing::shared_leaf())),
                       .hold_head = gate});
  auto client = pinned_client(other_.cert_pem);
  auto make = [&] {
    tls::Request r;
    r.url = server_.url("/pinned", "localhost");
    return start(client->execute(std::move(r)));
  };
  // Taken before the transfers start, so that waits already parked elsewhere are not counted as
  // theirs.
  const std::size_t parked = runtime::parked_waits();
  auto a = make();
  auto b = make();
  ASSERT_TRUE(server_.wait_for_requests(1));
  // Both transfers reach the fetch (each logs before it joins the coalescing) before the answer.
  auto asked = [&] {
    std::size_t n = 0;
    for (const auto& e : logs_.events()) n += e.message == "requesting server cert for host localhost";
    return n;
  };
  // Polls for at most 2000 x 5 ms, about 10 seconds; the check below reports a miss.
  for (int i = 0; i < 2000 && asked() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(asked(), 2u);
  // Parked now: the fetch's transfer, and the second caller waiting for the first one's result.
  ASSERT_TRUE(runtime::wait_for_parked_waits(parked + 2));
  gate.open();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(PinningTest, FetchAnswers) {
  // One back-end reply with the key in use. `result` tells an empty text from no value at all, and
  // an empty `log` means that the fetch must log nothing under the pinning target.
  struct Case {
    HttpReply reply;
    app::ApiKeyForFn key;
    std::optional<std::string> result;
    std::string log;
  };
  std::string leaf = der_text(mc::testing::shared_leaf());
  // A 12-byte IV, too short for the 16-byte AES block.
  std::string twelve = util::base64_encode(std::string_view("0123456789AB"));
  // Unusable replies give an empty text, with a log line only for a missing field or an HTTP
  // error; the short secret alone gives no value, even though its reply is well formed.
  const std::vector<Case> cases = {
      {HttpReply::json(cert_answer(leaf)), &long_key, leaf, ""},
      {HttpReply::json(R"({"code":0,"data":["a","","c",null,null,"x"]})"), &long_key, "", ""},
      {HttpReply::json(R"({"code":0,"data":{"action":"a","content":"AAAA","iv":"x"}})"), &long_key, "",
       "skip getting cert for host localhost due to unexpected response"},
      {HttpReply::json(R"({"code":0,"data":{"action":"a","content":"AAAA","checksum":"c","iv":")" + twelve + R"("}})"),
       &long_key, "", ""},
      {HttpReply::json(R"({"code":0,"data":{"action":"a","content":"A","checksum":"c","iv":"MDEyMzQ1Njc4OUFCQ0RFRg=="}})"),
       &long_key, "", ""},
      {HttpReply::json(R"({"code":500100,"message":"nope"})"), &long_key, "", "skip getting cert for host localhost due to http error: "},
      {HttpReply::text("down", 502), &long_key, "", "skip getting cert for host localhost due to http error: "},
      {HttpReply::json(cert_answer(leaf)), &short_key, std::nullopt, "api secret is too short to decipher the cert for host localhost"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    server_.on("/api/v1/domain/cert/public", HttpReply{});  // placeholder so the route exists
    // A new server per case, so the shared client must be pointed at its port before the fetch.
    HttpServer backend(HttpServer::https());
    backend.on("/api/v1/domain/cert/public", cases[i].reply);
    set_base_port(backend.port());
    app::install_api_key_for(cases[i].key);
    // Drops the lines of earlier cases, which would otherwise match or fail this one.
    logs_.clear();
    EXPECT_EQ(run(fetch_server_cert("localhost")), cases[i].result);
    // With no line expected this starts as true, and the loop fails on any pinning line instead.
    bool found = cases[i].log.empty();
    for (const auto& e : logs_.events()) {
      if (e.target != log_target) continue;
      if (cases[i].log.empty()) ADD_FAILURE() << "unexpected line: " << e.message;
      else if (e.message.starts_with(cases[i].log)) found = true;
    }
    EXPECT_TRUE(found) << cases[i].log;
  }
}

// Uses the verifier directly, without a server or transfer.
TEST(PinTable, OneLabelLookupAndCertificateTexts) {
  tls::ClientTlsOptions options;
  mc::testing::TestCa ca;
  auto a = ca.issue();
  auto b = ca.issue();
  // One text with two certificates joined, then one that is not PEM: three entries in all, as the
  // first is split and the second kept as it stands.
  options.pins["b.c"] = {a.cert_pem + b.cert_pem, "not pem at all"};
  auto verifier = enable_ssl_pinning(options, [](std::string) -> boost::asio::awaitable<std::optional<CertBytes>> {
    co_return std::nullopt;
  });
  ASSERT_TRUE(verifier);
  // A host matches by its full name or with its first label removed: "a.b.c" gives "b.c", but
  // "x.a.b.c" gives "a.b.c" and "ab.c" gives "c", which are not pinned.
  for (std::string_view host : {"b.c", "a.b.c"}) EXPECT_NE(verifier->pins_for(host), nullptr) << host;
  for (std::string_view host : {"x.a.b.c", "c", "ab.c"}) EXPECT_EQ(verifier->pins_for(host), nullptr) << host;
  const auto* certs = verifier->pins_for("b.c");
  ASSERT_EQ(certs->size(), 3u);
  auto der_a = a.cert_der();
  auto der_b = b.cert_der();
  EXPECT_EQ((*certs)[0], std::string(der_a.begin(), der_a.end()));
  EXPECT_EQ((*certs)[1], std::string(der_b.begin(), der_b.end()));
  EXPECT_EQ((*certs)[2], "not pem at all");
  EXPECT_EQ(cert_md5((*certs)[0]), a.cert_md5_hex());

  // An IP address is never checked; a pinned certificate is accepted without any fetch.
  tls::PeerCertificates peer;
  // A certificate that is not among the pins, so acceptance can only come from the empty server
  // name.
  peer.end_entity = mc::testing::shared_leaf().cert_der();
  peer.server_name = "";
  EXPECT_EQ(verifier->check(peer), tls::PeerVerdict::Accept);
  peer.server_name = "a.b.c";
  // The second certificate of the joined text, found for "a.b.c" through the "b.c" entry.
  peer.end_entity = der_b;
  EXPECT_EQ(verifier->check(peer), tls::PeerVerdict::Accept);
  EXPECT_FALSE(verifier->fetched("a.b.c"));
  // Without pins there is nothing to check, so no verifier is made.
  EXPECT_FALSE(enable_ssl_pinning(tls::ClientTlsOptions{}));
}

}  // namespace
}  // namespace engine::helper::pinning
