/*
 * Checks how a binary socket and a text socket behave as one pair: the URLs they are opened with,
 * what is logged, and what opening, closing, reconnecting and remounting leave behind. The socket
 * tests start scripted servers, open the pair on them, and then compare what the servers received
 * with the pair's own connection states and captured log lines. Server-side and client-side
 * effects land on different threads, so many checks poll with a time limit before they read a
 * result. A few tests look at shared structure instead: the client slots, the process-wide pair
 * and a table whose lock holder threw.
 */
#include "engine/ws/dual/dual_ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "engine/api/http/error.h"
#include "engine/runtime/clock.h"
#include "engine/ws/dual/dual_test_support_impl.h"
#include "engine/ws/state/ws_state.h"
#include "engine/ws/text/url_source.h"

namespace engine::ws::dual {
namespace {

using connection::ConnectionState;
using mc::testing::QuoteGateway;
using mc::testing::WsServer;
using testing::count_lines;
using testing::eventually;
using testing::PairUnderTest;

// An absent `os` leaves `info.os` unset, which is a different input from an unfamiliar name,
// though the URL table below expects platform 3 for both.
app::AppInfo app_of(app::AppKind kind, std::optional<std::string> os) {
  app::AppInfo info;
  info.kind = kind;
  if (os) info.os = app::OsInfo{*os, "1"};
  return info;
}

// In a process of its own, where no application record was ever published: reading it would fault.
TEST(DualWsDeathTest, BadBinaryUrlIsRefusedBeforeTheApplicationIsRead) {
  // The threadsafe style starts the test binary afresh for the child, so the statement runs
  // without whatever earlier tests in this process had published. A forked child would inherit
  // that state, and the check would prove nothing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::LogCapture capture;
        runtime::run([]() -> runtime::Task<bool> {
          // Both URLs are unusable, so neither half has a server to reach and the child depends on
          // the log alone.
          co_await open_dual_ws(ensure_dual_ws(), "::not a url::", "::also not a url::");
          co_return true;
        }());
        bool refused = false;
        for (const auto& e : capture.events())
          refused |= e.message.starts_with("fail to open binary ws: ") && e.message.ends_with("(code General)");
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BinaryWsUrl, QueryAndPlatformTable) {
  struct Case {
    std::string_view b;
    std::optional<std::string> os;
    std::string_view expected;
  };
  // The rows fix where the parameters go: after an existing query with `&`, directly after a bare
  // trailing `?`, and ahead of a fragment, so `/ws#top` becomes
  // `/ws?version=2&codec=1&platform=7#top`. The system name is matched with its case: `windows`
  // gives 6, while `Windows` falls to 3 like `freebsd` and like no name.
  const Case cases[] = {
      {"wss://q.example/ws", "windows", "wss://q.example/ws?version=2&codec=1&platform=6"},
      {"wss://q.example/ws?a=1", "windows", "wss://q.example/ws?a=1&version=2&codec=1&platform=6"},
      {"wss://q.example/ws", "macos", "wss://q.example/ws?version=2&codec=1&platform=5"},
      {"wss://q.example/ws?a=1", "macos", "wss://q.example/ws?a=1&version=2&codec=1&platform=5"},
      {"wss://q.example/ws", "linux", "wss://q.example/ws?version=2&codec=1&platform=7"},
      {"wss://q.example/ws?a=1", "linux", "wss://q.example/ws?a=1&version=2&codec=1&platform=7"},
      {"wss://q.example/ws", "freebsd", "wss://q.example/ws?version=2&codec=1&platform=3"},
      {"wss://q.example/ws?a=1", "Windows", "wss://q.example/ws?a=1&version=2&codec=1&platform=3"},
      {"wss://q.example/ws", std::nullopt, "wss://q.example/ws?version=2&codec=1&platform=3"},
      {"ws://127.0.0.1:9/ws?", "linux", "ws://127.0.0.1:9/ws?version=2&codec=1&platform=7"},
      {"wss://q.example/ws#top", "linux", "wss://q.example/ws?version=2&codec=1&platform=7#top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.b) + " " + c.os.value_or("(none)"));
    // Both kinds must give the same text; the application kind decides whether a URL is made, not
    // what it contains.
    for (auto kind : {app::AppKind::Pro, app::AppKind::Qrn}) {
      auto url = binary_ws_url(c.b, app_of(kind, c.os));
      ASSERT_TRUE(url) << api::http::describe(url.error());
      EXPECT_EQ(url->text(), c.expected);
    }
  }
}

TEST(BinaryWsUrl, RefusalsAreGeneralErrors) {
  auto unknown = binary_ws_url("wss://q.example/ws", app_of(app::AppKind::Unknown, "linux"));
  ASSERT_FALSE(unknown);
  // This error is compared whole, message included. For the unparsable URL below just the code and
  // a non-empty reason are required, so the wording of a parse failure may change freely.
  EXPECT_EQ(unknown.error(), api::http::ApiError::other(api::http::ErrorCode::General, "unknown app id"));
  auto unparsable = binary_ws_url("not a url", app_of(app::AppKind::Pro, "linux"));
  ASSERT_FALSE(unparsable);
  ASSERT_TRUE(unparsable.error().is_other());
  EXPECT_EQ(unparsable.error().as_other().code, api::http::ErrorCode::General);
  EXPECT_FALSE(unparsable.error().as_other().reason.empty());
}

TEST(DualWsLogUrl, NeverShowsTheQuery) {
  // The cut is made at the `?` and takes a following fragment with it. The last row is no URL at
  // all and is still cut, so hiding the query must not depend on the text being parsable.
  EXPECT_EQ(dual_ws_log_url("wss://q.example/ws?token=secret"), "wss://q.example/ws");
  EXPECT_EQ(dual_ws_log_url("wss://q.example/ws?token=secret#x"), "wss://q.example/ws");
  EXPECT_EQ(dual_ws_log_url("not a url?token=secret"), "not a url");
}

TEST(DualWs, OpensBothSocketsAndLogsTheUrlsWithoutQuery) {
  log::LogCapture capture;
  QuoteGateway gateway;
  WsServer text_server;
  PairUnderTest pair(false);
  // Both URLs carry a query, so the log check and the handshake check below look at the same data
  // from two sides: absent from the log, present on the wire.
  ASSERT_TRUE(pair.open(gateway.url("/quote?key=k"), text_server.url("/text?token=secret")));
  EXPECT_TRUE(capture.contains(fmt::format("open dual ws {} & {}", gateway.url("/quote"), text_server.url("/text"))));
  // Every captured event is searched, not just the opening line, so a query leaked by a lower
  // layer fails the test as well.
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;

  ASSERT_TRUE(gateway.server().wait_for_handshakes(1));
  // The given `key=k` stays in front and the binary parameters follow it; platform 7 is the value
  // the table above lists for linux. The text target further down arrives exactly as it was passed
  // in.
  EXPECT_EQ(gateway.server().handshakes().at(0).target, "/quote?key=k&version=2&codec=1&platform=7");
  ASSERT_TRUE(text_server.wait_for_handshakes(1));
  EXPECT_EQ(text_server.handshakes().at(0).target, "/text?token=secret");
  EXPECT_EQ(pair.binary_state(), ConnectionState::Open);
  EXPECT_EQ(pair.text_state(), ConnectionState::Open);
  EXPECT_EQ(count_lines(capture, "fail to open"), 0u);
}

TEST(DualWs, BadBinaryUrlStillOpensTheTextSocket) {
  log::LogCapture capture;
  WsServer text_server;
  PairUnderTest pair(false);
  // Copied before the open, so the comparison at the end shows whether the refused URL touched the
  // connection.
  const auto before = pair.dual->binary()->wire->connection->auth_url;
  // The open still reports success with one half refused: a bad URL surfaces as a log line, and
  // the other socket must not suffer from it.
  ASSERT_TRUE(pair.open("::not a url::", text_server.url("/text")));
  ASSERT_TRUE(text_server.wait_for_handshakes(1));
  EXPECT_EQ(count_lines(capture, "fail to open binary ws: "), 1u);
  EXPECT_EQ(count_lines(capture, "fail to open text ws: "), 0u);
  // Nothing was installed on the binary connection.
  EXPECT_EQ(pair.dual->binary()->wire->connection->auth_url, before);
}

TEST(DualWs, BothFailingGiveTwoLinesBinaryFirst) {
  log::LogCapture capture;
  PairUnderTest pair(false);
  ASSERT_TRUE(pair.open("::bad::", "::also bad::"));
  std::vector<std::string> lines;
  // Prefix and target are both checked, so similar lines from other modules cannot upset the count
  // or the order.
  for (const auto& e : capture.events())
    if (e.message.starts_with("fail to open ") && e.target == "engine::ws::dual") lines.push_back(e.message);
  // An assertion rather than an expectation, because the two index accesses below need both lines
  // to exist.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("fail to open binary ws: "));
  EXPECT_TRUE(lines[1].starts_with("fail to open text ws: invalid text ws url: ")) << lines[1];
}

TEST(DualWs, CloseEmptiesTheTablesButKeepsMounts) {
  log::LogCapture capture;
  PairUnderTest pair(false);
  const components::stock::Counter c = components::stock::parse_counter("ST/HK/700").value();
  // The store, the state and the mounts are filled by hand, one entry each, since there is no open
  // socket to subscribe through. Closing must clear the first two and leave the third.
  pair.dual->subscription_store.add("owner", std::vector<SubscriptionEntry>{{c, SubTypes::LIST}});
  state::ws_state_add(pair.dual->subscription_state, std::vector<SubscriptionEntry>{{c, SubTypes::LIST}});
  pair.dual->mounts.lock()->emplace("portfolio", Mount{{c}, SubTypes::LIST});

  // Never opened: no transport, no supervisor to wait for.
  ASSERT_TRUE(pair.close());
  EXPECT_TRUE(capture.contains("close dual ws"));
  EXPECT_EQ(pair.dual->subscription_store.lock().union_size(), 0u);
  EXPECT_TRUE(state::ws_state_snapshot(pair.dual->subscription_state).empty());
  EXPECT_EQ(pair.dual->mounts.lock()->count("portfolio"), 1u);
  EXPECT_EQ(pair.binary_state(), ConnectionState::Closed);
  EXPECT_EQ(pair.text_state(), ConnectionState::Closed);
}

TEST(DualWs, ReconnectAfterCloseReopensBothWithTheLastUrls) {
  log::LogCapture capture;
  QuoteGateway gateway;
  WsServer text_server;
  PairUnderTest pair(false);
  ASSERT_TRUE(pair.open(gateway.url("/quote"), text_server.url("/text")));
  ASSERT_TRUE(pair.close());
  // Waits until the server has seen the first socket end, so that the second connection counted
  // below comes after the close and does not overlap it.
  ASSERT_TRUE(eventually([&] { return gateway.server().is_closed(gateway.server().connection_ids().at(0)); }));

  reconnect_dual_ws(*pair.dual);  // returns at once
  EXPECT_TRUE(capture.contains("reconnect dual ws"));
  // The reconnect does not wait for its sockets, so progress is read from the servers: one
  // connection from the open plus one from the reconnect makes two on each.
  ASSERT_TRUE(gateway.server().wait_for_connections(2));
  ASSERT_TRUE(text_server.wait_for_connections(2));
  // Index 1 is the second handshake. Its parameters appear once; had the reopening extended a URL
  // that was already extended, they would appear twice.
  EXPECT_EQ(gateway.server().handshakes().at(1).target, "/quote?version=2&codec=1&platform=7");
  // The server can record the handshake before the client has stored its new state, hence the
  // polling.
  ASSERT_TRUE(eventually([&] { return pair.binary_state() == ConnectionState::Open; }));
  EXPECT_TRUE(state::ws_state_snapshot(pair.dual->subscription_state).empty());
}

// Opening the live pair again with other URLs (what a URL change does) is one attempt per socket,
// and one token fetch for the text socket: its token is good for one connection only.
TEST(DualWs, OpeningTheLivePairOnNewUrlsMakesOneAttemptPerSocket) {
  log::LogCapture capture;
  // The engine clock is taken over and not advanced in this test, so a retry that waits on a timer
  // cannot slip in an additional handshake.
  runtime::ClockControl clock;
  // Shared ownership, because the factory and each source it makes hold the counter and may
  // outlive one another.
  auto token_fetches = std::make_shared<std::atomic<int>>(0);
  text::set_text_url_source_factory([token_fetches](std::string url) -> connection::UrlSource {
    auto plain = text::plain_text_url_source(std::move(url));
    // Counting happens in the inner function, so the number is that of URLs actually fetched, not
    // of sources created.
    return [token_fetches, plain]() {
      token_fetches->fetch_add(1);
      return plain();
    };
  });
  QuoteGateway old_gateway;
  QuoteGateway new_gateway;
  WsServer old_text;
  WsServer new_text;
  PairUnderTest pair(false);
  // Holds once each half has exactly one receiver on its `supervisor_running` channel. None means
  // that nobody watches the socket yet, and two would mean that the supervisor of the replaced
  // socket is still there.
  const auto watching = [&] {
    return eventually([&] {
      return pair.dual->binary()->wire->connection->supervisor_running.receiver_count() == 1 &&
             pair.dual->text()->connection->supervisor_running.receiver_count() == 1;
    });
  };
  ASSERT_TRUE(pair.open(old_gateway.url("/quote"), old_text.url("/text")));
  ASSERT_TRUE(watching());
  // The first open costs one fetch; the second may add exactly one, which gives the 2 expected
  // below.
  EXPECT_EQ(token_fetches->load(), 1);

  ASSERT_TRUE(pair.open(new_gateway.url("/quote"), new_text.url("/text")));
  // One closing line for each replaced socket, two in all. The wait puts the counts below after
  // the moment when a mistaken reconnect would be triggered by such a closing.
  ASSERT_TRUE(eventually([&] { return count_lines(capture, "connection is closed") == 2; }));
  EXPECT_TRUE(watching());
  EXPECT_EQ(token_fetches->load(), 2);
  EXPECT_EQ(new_gateway.server().handshakes().size(), 1u);
  EXPECT_EQ(new_text.handshakes().size(), 1u);
  EXPECT_EQ(old_gateway.server().handshakes().size(), 1u);
  EXPECT_EQ(old_text.handshakes().size(), 1u);
  // The end of a replaced socket must not be taken for a lost connection.
  EXPECT_EQ(count_lines(capture, "reconnect websocket"), 0u);
  EXPECT_EQ(pair.binary_state(), ConnectionState::Open);
  EXPECT_EQ(pair.text_state(), ConnectionState::Open);
  // The factory is process-wide state, so the counting one is taken out before later tests open
  // text sockets.
  text::set_text_url_source_factory({});
}

TEST(DualWs, ClientSlotsSwapWhileReadersKeepTheirs) {
  PairUnderTest pair(false);
  auto held = pair.dual->binary();
  // The start is wrapped in a coroutine so that it runs inside the runtime rather than on the bare
  // test thread.
  auto started = runtime::run([]() -> runtime::Task<text::StartedTextClient> { co_return text::text_client_start(); }());
  auto replacement = started.client;
  pair.dual->store_text(replacement);
  // The text slot gives back the very pointer that was stored. The binary slot takes a client by
  // value, so a changed copy is stored below and the earlier pointer must not see the change.
  EXPECT_EQ(pair.dual->text(), replacement);
  binary::BinaryClient other = *held;
  other.entries["x"] = "y";
  pair.dual->store_binary(other);
  EXPECT_EQ(pair.dual->binary()->entries.at("x"), "y");
  EXPECT_TRUE(held->entries.empty());  // the old reader keeps its client
}

TEST(DualWs, RemountSubscribesFetchesAndReleasesOnThePair) {
  QuoteGateway gateway;
  WsServer text_server;
  PairUnderTest pair(false);
  ASSERT_TRUE(pair.open(gateway.url("/"), text_server.url("/")));
  ASSERT_TRUE(eventually([&] { return pair.binary_state() == ConnectionState::Open; }));
  const auto stock = components::stock::parse_counter("ST/HK/700").value();
  const auto option = components::stock::parse_counter("OP/US/AAPL240119C190000").value();
  auto remount = [&](std::vector<Counter> counters) {
    // The pair and the counters are passed as parameters because a coroutine keeps those in its
    // own frame, whereas captures would stay in the temporary lambda. `run` returns when the
    // remount is complete, so requests can be counted without polling.
    runtime::run([](DualWs* d, std::vector<Counter> cs) -> runtime::Task<bool> {
      co_await d->remount("aaid-1", std::move(cs), SubTypes::LIST);
      co_return true;
    }(pair.dual, std::move(counters)));
  };
  // Quotes are split by product, one list request for the stock and one for the option, but both
  // counters share a single subscribe: three requests in all.
  remount({stock, option});
  EXPECT_EQ(gateway.requests(binary::Command::QuoteList).size(), 1u);
  EXPECT_EQ(gateway.requests(binary::Command::QuoteOptionList).size(), 1u);
  EXPECT_EQ(gateway.requests(binary::Command::SubscribeQuote).size(), 1u);
  EXPECT_EQ(state::ws_state_snapshot(pair.dual->subscription_state).size(), 2u);

  // Nothing held any more: the bits are released on the socket and the state forgets them.
  remount({});
  EXPECT_EQ(gateway.requests(binary::Command::UnsubscribeQuote).size(), 1u);
  EXPECT_TRUE(state::ws_state_snapshot(pair.dual->subscription_state).empty());
}

TEST(DualWs, TheProcessWidePairIsMadeOnceForConcurrentFirstUsers) {
  // Sized before the threads start: each thread writes its own element and the vector does not
  // move, so no lock is needed. The joins make the writes visible to the comparison.
  std::vector<DualWs*> seen(4, nullptr);
  std::vector<std::thread> users;
  for (std::size_t i = 0; i < seen.size(); ++i) users.emplace_back([&seen, i] { seen[i] = &ensure_dual_ws(); });
  for (auto& u : users) u.join();
  for (DualWs* d : seen) EXPECT_EQ(d, seen[0]);
  // Its first clients exist; the tables start empty.
  ASSERT_TRUE(seen[0]->binary() && seen[0]->text());
  EXPECT_EQ(seen[0]->binary()->wire->connection->kind, connection::ConnectionKind::Counting);
  EXPECT_EQ(seen[0]->text()->connection->kind, connection::ConnectionKind::Plain);
  EXPECT_TRUE(state::ws_state_snapshot(seen[0]->subscription_state).empty());
}

// A pair whose channels nobody reads (the process-wide pair's first clients) still answers
// requests once it is opened: its wire keeps reading the socket.
TEST(DualWs, AnUnattendedPairAnswersRequestsOnceOpened) {
  // Opening the binary half reads the application record, which faults when none was published.
  // This test builds its pair by hand and so publishes the record itself.
  testing::publish_test_app();
  QuoteGateway gateway;
  WsServer text_server;
  // Ownership is let go with `release()` so that a plain pointer can leave the coroutine; `kept()`
  // takes it over just below.
  auto made = runtime::run([]() -> runtime::Task<DualWs*> {
    co_return new_unattended_dual_ws(binary::spawn_binary_wire({}, testing::connect_at_once), text::text_client_start())
        .release();
  }());
  PairUnderTest::kept().emplace_back(made);  // never destroyed, like the process-wide pair
  DualWs& dual = *made;
  runtime::run([](DualWs* d, std::string b, std::string t) -> runtime::Task<bool> {
    co_await open_dual_ws(*d, std::move(b), std::move(t));
    co_return true;
  }(made, gateway.url("/"), text_server.url("/")));
  // Read without polling: once `open_dual_ws` has been awaited, the binary connection must already
  // be Open.
  ASSERT_EQ(connection::ws_state_code(*dual.binary()->wire->connection), ConnectionState::Open);

  // The request's limit of 5 seconds is shorter than the 15 second wait below, so a missing answer
  // comes back as an error with a message instead of tripping the outer wait.
  auto answer = runtime::start(binary::wire_request(dual.binary()->wire, binary::Command::QuoteDetail,
                                                    std::chrono::seconds(5), binary::Bytes(), binary::Bytes()));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto response = answer.get();
  ASSERT_TRUE(response.has_value()) << api::http::api_error_display(response.error());
  EXPECT_EQ(response->status, 0);

  // The pair outlives this test but the two servers do not, so its sockets are closed while the
  // servers still exist.
  runtime::run([](DualWs* d) -> runtime::Task<bool> {
    co_await close_dual_ws(*d);
    co_return true;
  }(made));
}

TEST(DualWs, PoisonedTableFaults) {
  PairUnderTest pair(false);
  // The exception passes through the scope of the lock, so the guard is destroyed during unwinding
  // and marks the table as poisoned. Each later `lock()` must then throw instead of handing out
  // data that may be half changed.
  try {
    auto locked = pair.dual->mounts.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(pair.dual->mounts.lock(), engine::Fault);
}

}  // namespace
}  // namespace engine::ws::dual
