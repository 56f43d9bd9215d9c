/*
 * Exercises the list and detail requests end to end against a loopback binary gateway and a
 * loopback HTTPS quote API, so each test can see which road a request took. A wire that was opened
 * serves from the gateway; one left unopened fails as unavailable and sends the request to HTTP.
 * Tests that expect no fallback register a good HTTP answer or count the HTTP requests, so a wrong
 * fallback shows up. Results are checked in two places: the decoded answer handed back, and the
 * stock store with its change messages. HTTP tests must build a QuoteApi before fetching, since it
 * installs the process-wide client.
 */
#include "engine/ws/binary/client/quote_requests.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/http/client.h"
#include "engine/api/session/fake_store.h"
#include "engine/api/session/global.h"
#include "engine/app/app_info.h"
#include "engine/helper/tls/transport.h"
#include "engine/proto/codec.h"
#include "engine/proto/messages_impl.h"
#include "engine/util/json/write.h"
#include "engine/ws/binary/client/quote_convert.h"
#include "engine/ws/binary/client/tasks.h"
#include "engine/ws/binary/wire_test_support_impl.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::ws::binary::client {
namespace {

namespace json = util::json;
using components::stock::parse_counter;
using components::stock::StockChangeMessage;
using mc::testing::GatewayAnswer;
using mc::testing::HttpReply;
using mc::testing::QuoteGateway;
using testing::WireUnderTest;

// For well-formed literals only, since the parse result is unwrapped without a check. Rows that
// must carry a bad counter set the raw text on the message instead.
Counter counter(std::string_view text) { return parse_counter(text).value(); }

// The loopback HTTPS quote API behind the process-wide shared client.
struct QuoteApi {
  // Replaces the process-wide app info, session store and HTTP client, and none of them is put
  // back at the end. The members below have their initialisers run before this body, so the
  // directory and the server are ready for use here.
  QuoteApi() {
    app::AppInfo info;
    info.version = "2.4.0";
    info.build = "240";
    info.kind = app::AppKind::Pro;
    info.device = app::DeviceInfo{"dev-1", "desk", "Model 7"};
    info.os = app::OsInfo{"linux", "6.1.0"};
    app::publish_app_info(info);
    store->values["token"] = "session-token";
    api::session::replace_session_store(std::make_shared<api::session::testing::FakeStore>(store));
    auto builder = helper::tls::build_api_client({});
    // The server's certificate comes from the test CA, so that CA has to be in the settings before
    // build() makes the transport; otherwise the handshake would be refused.
    builder.settings().extra_ca_file = mc::testing::shared_test_ca().write_cert_pem(dir.path()).string();
    auto transport = builder.build();
    api::http::install_global_http_client(std::make_shared<const api::http::HttpClient>(
        api::http::update_service_client(api::http::set_base_url(api::http::new_http_client(), server.url("/")), transport)));
  }

  // An "application/proto" answer holding the envelope {code, message, data {type_url, payload}}.
  static HttpReply proto(const std::string& payload, std::int32_t code = 0, bool with_data = true) {
    // A non-zero code makes the answer an API failure even though it arrives as an ordinary reply.
    // The type_url names no real message and the tests still decode the payload, so the request's
    // own expected type decides how it is read.
    proto::envelope::APIResponse envelope;
    envelope.set_code(code);
    if (with_data) {
      envelope.mutable_data()->set_type_url("type.googleapis.com/anything");
      envelope.mutable_data()->set_value(payload);
    }
    return HttpReply{.headers = {{"Content-Type", "application/proto"}}, .body = proto::encode(envelope)};
  }

  std::shared_ptr<api::session::testing::FakeStore::Shared> store =
      std::make_shared<api::session::testing::FakeStore::Shared>();
  mc::testing::TempDir dir;
  mc::testing::HttpServer server{mc::testing::HttpServer::https()};
};

// Takes what is already queued and does not wait. This is enough because the store is changed, and
// its messages sent, before the request under test hands back its result.
std::vector<StockChangeMessage> drain(runtime::BroadcastReceiver<StockChangeMessage>& rx) {
  std::vector<StockChangeMessage> out;
  while (auto m = rx.try_receive()) out.push_back(std::move(*m));
  return out;
}

// One row that can be merged and two that cannot: a counter that does not parse, and a parsable
// counter with a template number the store's conversion does not know. Callers therefore expect
// three rows returned but one record stored.
std::string three_rows() {
  gw::GetStocksFieldsResponse answer;
  auto* good = answer.add_securities();
  good->set_counter_id("ST/HK/700");
  good->mutable_field()->set_last_done("350.2");
  good->mutable_field()->set_stock_template(gw::TPL_ST);
  answer.add_securities()->set_counter_id("nonsense");
  // The cast puts a number outside the named templates on the wire. The row still decodes, so it
  // is turned away at the merge and not at decoding.
  auto* tpl7 = answer.add_securities();
  tpl7->set_counter_id("ST/US/AAPL");
  tpl7->mutable_field()->set_stock_template(static_cast<gw::StockTemplate>(7));
  return proto::encode(answer);
}

TEST(ListRequests, BuiltRequestsAndTheirJsonBodies) {
  const std::vector<Counter> list{counter("ST/HK/700"), counter("IX/HK/HSI"), counter("ST/US/AAPL"), counter("ST/HK/5"),
                                  counter("ETF/HK/2800")};
  auto stock = build_stock_fields_request(list, SubTypes::LIST | SubTypes::DEPTH);
  std::vector<std::int32_t> indexes;
  for (const auto& s : stock.securities()) indexes.push_back(s.index());
  // The HK numbering skips the index HSI and the US stock without using up a number, so ST/HK/5 in
  // fourth place gets 2 and the ETF gets 3.
  EXPECT_EQ(indexes, (std::vector<std::int32_t>{1, 0, 0, 2, 3}));
  ASSERT_EQ(stock.fields_size(), 77);
  EXPECT_EQ(stock.fields(52), 100);
  EXPECT_EQ(stock.fields(76), 211);
  // The numbers depend on the first counter: LIST becomes 1 when a stock leads and 3 when an
  // option leads, as the next cases show.
  EXPECT_EQ(std::vector<int>(stock.sub_type().begin(), stock.sub_type().end()), (std::vector<int>{1, 4}));

  const std::vector<Counter> op_first{counter("OP/US/AAPL240119C190000"), counter("ST/US/AAPL")};
  auto op = build_stock_fields_request(op_first, SubTypes::LIST);
  EXPECT_EQ(std::vector<int>(op.sub_type().begin(), op.sub_type().end()), (std::vector<int>{3}));
  auto options = build_option_fields_request(std::vector<Counter>{counter("ST/US/AAPL"), op_first[0]}, SubTypes::LIST);
  // An option in second place does not change the mapping. The leading stock decides, so LIST is 1
  // here even in the option request.
  EXPECT_EQ(std::vector<int>(options.sub_type().begin(), options.sub_type().end()), (std::vector<int>{1}));
  EXPECT_EQ(build_option_fields_request(list, SubTypes()).sub_type_size(), 0);

  // Zeros are written in JSON; the binary form leaves them out.
  auto two = build_stock_fields_request(std::vector<Counter>{counter("ST/US/AAPL")}, SubTypes());
  std::string fields;
  for (int f : all_quote_fields()) fields += (fields.empty() ? "" : ",") + std::to_string(f);
  EXPECT_EQ(json::to_text(stock_fields_request_to_json(two)),
            R"({"securities":[{"counter_id":"ST/US/AAPL","index":0,"backward_time_stamp":0}],"fields":[)" + fields +
                R"(],"sub_type":[]})");
  EXPECT_EQ(json::to_text(option_fields_request_to_json(build_option_fields_request(op_first, SubTypes::LIST))),
            R"({"securities":[{"counter_id":"OP/US/AAPL240119C190000"},{"counter_id":"ST/US/AAPL"}],"fields":[)" +
                fields + R"(],"sub_type":[3]})");
  auto bytes = proto::encode(two);
  // The row is tag 0a and length 0c (12), then tag 0a and length 0a (10) before the ten letters of
  // the counter, 14 bytes in all. The zero index and time stamp take no bytes. The explicit 14
  // must follow any change to the counter.
  EXPECT_TRUE(bytes.starts_with(std::string("\x0a\x0c\x0a\x0aST/US/AAPL", 14))) << bytes.substr(0, 20);
  // The 77 codes take 88 bytes because a varint holds values up to 127 in one byte and larger
  // ones, such as 211, in two: 66 single bytes and 11 pairs.
  EXPECT_EQ(bytes.substr(14, 3), "\x12\x58\x01");  // 88 bytes of packed field codes follow at once
}

TEST(ListRequests, BinaryAnswerEveryRowReturnedOnlyGoodRowsMerged) {
  QuoteGateway gateway;
  gateway.answer(Command::QuoteList, GatewayAnswer{.body = three_rows()});
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  StockStore store;
  auto changes = store.subscribe_stock_changes();
  const std::vector<Counter> asked{counter("ST/HK/700"), counter("ST/US/AAPL")};
  auto rows = runtime::run(fetch_stock_list(BinaryClient{{}, w.wire, {}}, asked, SubTypes::LIST, store));
  ASSERT_TRUE(rows) << api::http::describe(rows.error());
  ASSERT_EQ(rows->securities_size(), 3);
  EXPECT_EQ(rows->securities(1).counter_id(), "nonsense");
  // Rows are merged one by one, so the two bad rows neither fail the request nor stop the good one
  // from being stored.
  EXPECT_EQ(store.stock_count(), 1u);
  auto seen = drain(changes);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].counter, counter("ST/HK/700"));
  ASSERT_EQ(gateway.requests(Command::QuoteList).size(), 1u);
  // Compares raw bytes, so any change in field order, numbering or sub types between the builder
  // and what is sent would show.
  EXPECT_EQ(gateway.requests(Command::QuoteList)[0].body, proto::encode(build_stock_fields_request(asked, SubTypes::LIST)));

  // An empty list sends nothing.
  auto none = runtime::run(fetch_option_list(BinaryClient{{}, w.wire, {}}, {}, SubTypes::LIST, store));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->securities_size(), 0);
  EXPECT_TRUE(gateway.requests(Command::QuoteOptionList).empty());
}

// An unopened wire fails with 40005, one of the codes is_ws_unavailable_error accepts, so both
// list requests go on to HTTP. The rows then pass through the same merge as a binary answer: one
// of three is stored, and the option makes the second record.
TEST(ListRequests, UnavailableSocketFallsBackOnceOverHttp) {
  QuoteApi api;
  api.server.on("POST", "/v2/quote/stock/fields", QuoteApi::proto(three_rows()));
  gw::OptionFieldsResponse option_answer;
  option_answer.add_securities()->set_counter_id("OP/US/AAPL240119C190000");
  option_answer.mutable_securities(0)->mutable_field()->set_stock_template(gw::TPL_OPTION);
  api.server.on("POST", "/v1/quote/option/fields", QuoteApi::proto(proto::encode(option_answer)));
  WireUnderTest w;  // never opened: 40005
  StockStore store;
  const std::vector<Counter> asked{counter("ST/HK/700")};
  auto rows = runtime::run(fetch_stock_list(BinaryClient{{}, w.wire, {}}, asked, SubTypes::LIST, store));
  ASSERT_TRUE(rows) << api::http::describe(rows.error());
  EXPECT_EQ(rows->securities_size(), 3);
  EXPECT_EQ(store.stock_count(), 1u);
  auto options = runtime::run(fetch_option_list(BinaryClient{{}, w.wire, {}},
                                                std::vector<Counter>{counter("OP/US/AAPL240119C190000")}, SubTypes(), store));
  ASSERT_TRUE(options) << api::http::describe(options.error());
  EXPECT_EQ(store.stock_count(), 2u);

  auto seen = api.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/v2/quote/stock/fields");
  EXPECT_EQ(seen[0].header("accept"), "application/proto");
  // The HTTP body is built from the same request as the binary one, so numbering and sub types
  // must agree on both roads.
  EXPECT_EQ(seen[0].body, json::to_text(stock_fields_request_to_json(build_stock_fields_request(asked, SubTypes::LIST))));
  EXPECT_EQ(seen[1].path(), "/v1/quote/option/fields");
  EXPECT_TRUE(seen[1].body.starts_with(R"({"securities":[{"counter_id":"OP/US/AAPL240119C190000"}],"fields":[1,)"));
}

TEST(ListRequests, WhichErrorsFallBackAndWhatTheyReturn) {
  log::LogCapture capture;
  QuoteApi api;
  api.server.on("POST", "/v2/quote/stock/fields", HttpReply::json(R"({"code":1,"message":"x"})", 500));
  QuoteGateway gateway;
  // 310001 is an answer from a working gateway, not one of the unavailable codes 401, 40005 and
  // 40007, so it goes to the caller as it is and HTTP is left alone.
  gateway.error(Command::QuoteList, 3, 310001, "no permission");
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  StockStore store;
  const std::vector<Counter> asked{counter("ST/HK/700")};
  auto refused = runtime::run(fetch_stock_list(BinaryClient{{}, w.wire, {}}, asked, SubTypes(), store));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().as_web_socket().code, 310001u);
  EXPECT_TRUE(api.server.requests().empty());
  EXPECT_EQ(testing::count_prefix(capture, "stock list GetStocksFieldsRequest"), 1u);

  WireUnderTest closed;
  auto http_failed = runtime::run(fetch_stock_list(BinaryClient{{}, closed.wire, {}}, asked, SubTypes(), store));
  ASSERT_FALSE(http_failed);
  // Once the fallback has been taken, its own error is returned and the 40005 that led to it is
  // gone. The single recorded request shows that the 500 is not tried again.
  EXPECT_FALSE(http_failed.error().is_web_socket()) << api::http::describe(http_failed.error());
  EXPECT_EQ(api.server.requests().size(), 1u);
  EXPECT_EQ(store.stock_count(), 0u);
}

// The template is taken as a plain int so that callers can encode numbers outside the enumeration,
// such as 8, and reach the conversion's refusal.
gw::StockDetail stock_detail(std::string counter_id, int tpl = gw::TPL_ST) {
  gw::StockDetail d;
  d.set_counter_id(std::move(counter_id));
  d.set_tpl(static_cast<gw::StockTemplate>(tpl));
  d.set_last_done("12.5");
  return d;
}

TEST(DetailRequests, KindByProductCommandsAndStoreKey) {
  QuoteGateway gateway;
  // The answer names ST/HK/5 whatever was asked, which separates the counter asked for from the
  // one the record is stored under.
  gateway.answer(Command::QuoteDetail, GatewayAnswer{.body = proto::encode(stock_detail("ST/HK/5"))});
  gw::OptionDetailResponse option;
  // This text ends up under the default-built Counter, whose own text is "--", and not under the
  // option that was asked.
  option.set_counter_id("--");
  option.set_tpl(gw::TPL_OPTION);
  option.set_open("1.20");
  gateway.answer(Command::QuoteOptionDetail, GatewayAnswer{.body = proto::encode(option)});
  gw::WarrantDetailResponse warrant;
  warrant.set_counter_id("WT/HK/12345");
  warrant.set_tpl(gw::TPL_WARRANT);
  gateway.answer(Command::QuoteWarrantDetail, GatewayAnswer{.body = proto::encode(warrant)});
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  StockStore store;
  auto changes = store.subscribe_stock_changes();
  BinaryClient client{{}, w.wire, {}};

  struct Case {
    const char* asked;
    std::string_view type;
    std::uint32_t command;
    const char* stored;
  };
  const Case cases[] = {
      {"ST/HK/700", "quote_detail", Command::QuoteDetail, "ST/HK/5"},
      {"ETF/HK/2800", "quote_detail", Command::QuoteDetail, "ST/HK/5"},
      {"OP/US/AAPL240119C190000", "quote_option_detail", Command::QuoteOptionDetail, ""},
      {"WT/HK/12345", "quote_warrant_detail", Command::QuoteWarrantDetail, "WT/HK/12345"},
  };
  for (const auto& c : cases) {
    auto got = runtime::run(quote_detail_request(client, counter(c.asked), SubTypes::DETAIL, store));
    ASSERT_TRUE(got) << c.asked << ": " << api::http::describe(got.error());
    EXPECT_EQ(quote_detail_type(*got), c.type);
    auto request = proto::decode<gw::SecurityDetailRequest>(gateway.requests(c.command).back().body).value();
    // The request must carry the counter as asked, even though the store key comes from the
    // answer.
    EXPECT_EQ(request.counter_id(), c.asked);
    EXPECT_EQ(request.sub_type_size(), 1);
    EXPECT_TRUE(store.get(*c.stored ? counter(c.stored) : Counter())) << c.asked;
  }
  // Each new record is announced by the single change {1, ""}.
  std::vector<std::string> created;
  for (const auto& m : drain(changes))
    if (m.changes.size() == 1 && m.changes[0].group == 1 && m.changes[0].field.empty())
      created.emplace_back(m.counter.text());
  // Four answers give three new records: the ETF's answer names ST/HK/5 again, which the first
  // case already created, so it updates that record and is left out by the filter above.
  EXPECT_EQ(created, (std::vector<std::string>{"ST/HK/5", "--", "WT/HK/12345"}));
  ASSERT_EQ(store.get(Counter())->trading.data.open, "1.20");
}

// Answers are decoded into arenas that go back to be used again once their last holder lets go:
// an answer still held keeps its content while later answers take the arenas given back, and an
// answer too large for an arena's first block (one with deep books) leaves the arena fit for the
// small answers after it. More answers are held at once than arenas are kept.
TEST(DetailRequests, HeldAnswersKeepTheirContentWhileArenasAreUsedAgain) {
  QuoteGateway gateway;
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  StockStore store;
  BinaryClient client{{}, w.wire, {}};
  // Every part of the content is derived from n, so an answer overwritten by another one is
  // noticed. The 40-letter name is too long for a string's inline buffer in the common standard
  // libraries, so its characters live in separate storage that is checked too. For n = 3 the price
  // is "3.5" and the name is forty times 'd'.
  auto answer_with = [&](int n, int depths) {
    gw::StockDetail d = stock_detail("ST/HK/700");
    d.set_last_done(std::to_string(n) + ".5");
    d.set_stock_name(std::string(40, static_cast<char>('a' + n % 26)));
    for (int i = 0; i < depths; ++i) d.add_bid_depths()->set_price(std::to_string(n) + "." + std::to_string(i));
    gateway.answer(Command::QuoteDetail, GatewayAnswer{.body = proto::encode(d)});
  };
  // The gateway's answer is replaced before the request goes out, so each call gets its own
  // content. ASSERT_TRUE cannot be used in a lambda that returns a value, hence the EXPECT and the
  // explicit null, which intact() then reports.
  auto ask = [&](int n, int depths) -> std::shared_ptr<gw::StockDetail> {
    answer_with(n, depths);
    auto got = runtime::run(quote_detail_request(client, counter("ST/HK/700"), SubTypes::DETAIL, store));
    EXPECT_TRUE(got) << n;
    if (!got) return nullptr;
    return std::get<std::shared_ptr<gw::StockDetail>>(*got);
  };
  // A failed ASSERT leaves just this lambda, so the calling loop goes on and reports the other
  // answers as well.
  auto intact = [](const std::shared_ptr<gw::StockDetail>& d, int n, int depths) {
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(d->last_done(), std::to_string(n) + ".5");
    EXPECT_EQ(d->stock_name(), std::string(40, static_cast<char>('a' + n % 26)));
    ASSERT_EQ(d->bid_depths_size(), depths) << n;
    for (int i = 0; i < depths; ++i) EXPECT_EQ(d->bid_depths(i).price(), std::to_string(n) + "." + std::to_string(i));
  };

  constexpr int held_at_once = 12;
  constexpr int deep = 600;  // well past the first block
  std::vector<std::shared_ptr<gw::StockDetail>> held;
  // Answer 3 is the deep one, with 600 bids against 2 for the others, and small answers are
  // decoded both before and after it while it is held.
  for (int n = 0; n < held_at_once; ++n) held.push_back(ask(n, n == 3 ? deep : 2));
  for (int n = 0; n < held_at_once; ++n) intact(held[n], n, n == 3 ? deep : 2);

  // Every other one let go, then new answers (into those arenas) while the rest are still held.
  for (int n = 0; n < held_at_once; n += 2) held[n].reset();
  // Lets the deep answer go as well, so its arena is among those given back. Held on to are 1, 5,
  // 7, 9 and 11.
  held[3].reset();
  std::vector<std::shared_ptr<gw::StockDetail>> later;
  // The depth count varies (100 gives 1, 101 gives 2, 102 gives 0), so rows left behind by an
  // arena's earlier answer would show as a wrong size.
  for (int n = 100; n < 100 + held_at_once; ++n) later.push_back(ask(n, n % 3));
  // Answer 3 has been let go above, so its pointer is null and it must be skipped.
  for (int n = 1; n < held_at_once; n += 2)
    if (n != 3) intact(held[n], n, 2);
  for (int n = 100; n < 100 + held_at_once; ++n) intact(later[n - 100], n, n % 3);

  // Some of those let go in turn: the ones still held are untouched by it and by the answers after.
  for (int n = 0; n < held_at_once; n += 2) later[n].reset();
  std::vector<std::shared_ptr<gw::StockDetail>> last;
  for (int n = 200; n < 200 + held_at_once; ++n) last.push_back(ask(n, n % 4));
  // later[n] holds the answer made for 100 + n, so its expected content is worked out from that
  // number: later[1] is 101 and has 2 bids.
  for (int n = 1; n < held_at_once; n += 2) intact(later[n], 100 + n, (100 + n) % 3);
  for (int n = 200; n < 200 + held_at_once; ++n) intact(last[n - 200], n, n % 4);
}

TEST(DetailRequests, FailuresLeaveTheStoreUntouched) {
  QuoteGateway gateway;
  gateway.answer(Command::QuoteDetail, GatewayAnswer{.body = proto::encode(stock_detail("ST/HK/700", 8))});
  gw::OptionDetailResponse bad_option;
  bad_option.set_counter_id("OP");
  bad_option.set_tpl(static_cast<gw::StockTemplate>(8));
  gateway.answer(Command::QuoteOptionDetail, GatewayAnswer{.body = proto::encode(bad_option)});
  // Announces a five-byte string but carries one byte, so the message is cut short and decoding
  // itself fails. The two answers above do decode and are refused later, at the conversion, which
  // is why the expected error codes differ.
  gateway.answer(Command::QuoteWarrantDetail, GatewayAnswer{.body = "\x0a\x05x"});
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  StockStore store;
  BinaryClient client{{}, w.wire, {}};
  struct Case {
    const char* asked;
    api::http::ErrorCode code;
    std::string text;
  };
  const Case cases[] = {
      {"ST/HK/700", api::http::ErrorCode::General, "unknown stock template 8"},
      {"OP/US/AAPL240119C190000", api::http::ErrorCode::General, "unknown stock template 8"},
      {"WT/HK/1", api::http::ErrorCode::Unmarshal, "fail to decode protobuf response: "},
  };
  for (const auto& c : cases) {
    auto got = runtime::run(quote_detail_request(client, counter(c.asked), SubTypes(), store));
    ASSERT_FALSE(got) << c.asked;
    ASSERT_TRUE(got.error().is_other()) << c.asked;
    EXPECT_EQ(got.error().as_other().code, c.code) << c.asked;
    // The decode error goes on with further text after the prefix, so only the start is compared.
    EXPECT_TRUE(got.error().as_other().reason.starts_with(c.text)) << got.error().as_other().reason;
    // An empty mask must send no sub types. The 1 makes the check fail when no request of command
    // 19 was recorded, instead of calling back() on an empty list.
    EXPECT_EQ(gateway.requests(19).empty() ? 1 : proto::decode<gw::SecurityDetailRequest>(gateway.requests(19).back().body)->sub_type_size(), 0);
  }
  EXPECT_EQ(store.stock_count(), 0u);
}

TEST(DetailRequests, HttpFallbackByGetWithTheCounterQuery) {
  QuoteApi api;
  api.server.on("GET", "/v3/quote/stock/detail", QuoteApi::proto(proto::encode(stock_detail("ST/HK/700"))));
  api.server.on("GET", "/v1/quote/warrant/detail",
                HttpReply{.headers = {{"Content-Type", "application/proto"}, {"x-error-detail", "no%20such"}},
                          .body = proto::encode([] {
                            proto::envelope::APIResponse e;
                            e.set_code(310010);
                            e.set_message("missing");
                            return e;
                          }())});
  WireUnderTest w;
  StockStore store;
  BinaryClient client{{}, w.wire, {}};
  auto got = runtime::run(quote_detail_request(client, counter("ST/HK/700"), SubTypes::DETAIL, store));
  ASSERT_TRUE(got) << api::http::describe(got.error());
  EXPECT_TRUE(store.get(counter("ST/HK/700")));
  auto seen = api.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The counter's slashes are percent-encoded as %2F, since it travels as a query value and not as
  // part of the path.
  EXPECT_EQ(seen[0].target, "/v3/quote/stock/detail?counter_id=ST%2FHK%2F700");
  EXPECT_EQ(seen[0].header("accept"), "application/proto");

  auto failed = runtime::run(quote_detail_request(client, counter("WT/HK/1"), SubTypes(), store));
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is_http());
  // The failure is found in the envelope's non-zero code and is reported as an HTTP error with
  // status 499, carrying that code. The detail comes from the x-error-detail header with its
  // percent-encoding undone.
  EXPECT_EQ(failed.error().as_http().status, 499);
  EXPECT_EQ(failed.error().as_http().code, 310010);
  EXPECT_EQ(failed.error().as_http().detail, "no such");
  EXPECT_EQ(store.stock_count(), 1u);
}

TEST(DetailRequests, OptionDetailFallsBackToItsOwnPath) {
  QuoteApi api;
  gw::OptionDetailResponse option;
  option.set_counter_id("OP/US/AAPL240119C190000");
  option.set_tpl(gw::TPL_OPTION);
  option.set_open("1.20");
  option.set_underlying_counter_id("ST/US/AAPL");
  // The put option is answered with a payload that is no option detail.
  api.server.on("GET", "/v1/quote/option/detail", [option](const mc::testing::HttpRequest& r) {
    // One path serves both cases: the put is told from the call by its query text and gets a
    // truncated payload inside a valid envelope, so the envelope decodes and the detail does not.
    if (r.query().find("P100000") != std::string::npos) return QuoteApi::proto("\x0a\x05x");
    return QuoteApi::proto(proto::encode(option));
  });
  WireUnderTest w;  // never opened: 40005
  StockStore store;
  auto changes = store.subscribe_stock_changes();
  BinaryClient client{{}, w.wire, {}};
  const Counter asked = counter("OP/US/AAPL240119C190000");
  auto got = runtime::run(quote_detail_request(client, asked, SubTypes::DETAIL, store));
  ASSERT_TRUE(got) << api::http::describe(got.error());
  EXPECT_EQ(quote_detail_type(*got), "quote_option_detail");
  // The result is the decoded answer itself.
  const auto& answer = *std::get<std::shared_ptr<gw::OptionDetailResponse>>(*got);
  // The underlying counter is read from the message itself, which shows that the full answer
  // reaches the caller and not just what the store keeps.
  EXPECT_EQ(answer.underlying_counter_id(), "ST/US/AAPL");

  auto seen = api.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v1/quote/option/detail?counter_id=OP%2FUS%2FAAPL240119C190000");
  EXPECT_EQ(seen[0].header("accept"), "application/proto");
  EXPECT_TRUE(seen[0].body.empty());

  auto stored = store.get(asked);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->trading.data.open, "1.20");
  auto created = drain(changes);
  ASSERT_FALSE(created.empty());
  EXPECT_EQ(created[0].counter, asked);

  // An undecodable answer on that path fails the whole detail and stores nothing new.
  auto refused = runtime::run(quote_detail_request(client, counter("OP/US/AAPL240119P100000"), SubTypes(), store));
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is_other()) << api::http::describe(refused.error());
  EXPECT_EQ(refused.error().as_other().code, api::http::ErrorCode::Unmarshal);
  EXPECT_TRUE(refused.error().as_other().reason.starts_with("fail to decode protobuf response: "))
      << refused.error().as_other().reason;
  EXPECT_EQ(api.server.requests().back().target, "/v1/quote/option/detail?counter_id=OP%2FUS%2FAAPL240119P100000");
  // The count is still 1 from the first option: the refused one left no empty record behind.
  EXPECT_EQ(store.stock_count(), 1u);
}

TEST(ListRequests, OversizeListIsRefusedWholeAndNeverFallsBack) {
  log::LogCapture capture;
  QuoteApi api;
  // Both roads have a good answer ready, so a request that got through, or a fallback, would
  // succeed and fail the checks below.
  api.server.on("POST", "/v2/quote/stock/fields", QuoteApi::proto(three_rows()));
  QuoteGateway gateway;
  gateway.answer(Command::QuoteList, GatewayAnswer{.body = three_rows()});
  WireUnderTest open;
  ASSERT_TRUE(open.open(gateway.url()));
  WireUnderTest closed;  // never opened: the packet is refused before the socket is looked at

  // 32-byte US counters carry no index: 36 bytes a row, so this list is just over the 24-bit body.
  const std::vector<Counter> asked(466'032, counter("ST/US/ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
  const std::size_t body = proto::encode(build_stock_fields_request(asked, SubTypes::LIST)).size();
  ASSERT_GT(body, 0xFFFFFFu);
  ASSERT_LT(body, 0xFFFFFFu + 64);

  StockStore store;
  for (auto* w : {&open, &closed}) {
    // Encoding and logging tens of megabytes is slow under the sanitizers on a loaded machine: the
    // hang bound is wider than the default, still inside the test's own time limit.
    auto pending = runtime::start(fetch_stock_list(BinaryClient{{}, w->wire, {}}, asked, SubTypes::LIST, store));
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto refused = pending.get();
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().is_other()) << api::http::describe(refused.error());
    // A Marshal error is not a web socket error, so is_ws_unavailable_error is false for it and no
    // fallback follows. The unopened wire gives this same error and not 40005, since the size is
    // checked first.
    EXPECT_EQ(refused.error().as_other().code, api::http::ErrorCode::Marshal);
    EXPECT_EQ(refused.error().as_other().reason, "fail to encode packet request");
  }
  // One line for each of the two wires; the exact body size is in the text.
  EXPECT_EQ(testing::count_prefix(capture, "fail to encode packet request: body of " + std::to_string(body) +
                                               " bytes exceeds 24 bits"),
            2u);
  EXPECT_TRUE(gateway.requests(Command::QuoteList).empty());
  EXPECT_TRUE(api.server.requests().empty());
  EXPECT_EQ(store.stock_count(), 0u);

  // The socket stays usable for a list of ordinary size.
  auto rows = runtime::run(fetch_stock_list(BinaryClient{{}, open.wire, {}}, std::vector<Counter>{counter("ST/HK/700")},
                                            SubTypes::LIST, store));
  ASSERT_TRUE(rows) << api::http::describe(rows.error());
  EXPECT_EQ(gateway.requests(Command::QuoteList).size(), 1u);
}

TEST(ListRequests, SilenceEndsInATimeOutWithoutFallback) {
  using namespace std::chrono_literals;
  runtime::ClockControl clock;
  log::LogCapture capture;
  QuoteApi api;
  api.server.on("POST", "/v2/quote/stock/fields", QuoteApi::proto(three_rows()));
  QuoteGateway gateway;
  gateway.silent(Command::QuoteList);
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  StockStore store;
  auto pending = runtime::start(
      fetch_stock_list(BinaryClient{{}, w.wire, {}}, std::vector<Counter>{counter("ST/HK/700")}, SubTypes(), store));
  ASSERT_TRUE(gateway.wait_for_requests(1));
  // The request has to be waiting on the wire before the clock moves, so that the steps below
  // count against it.
  ASSERT_TRUE(testing::eventually([&] { return w.wire->inflight.size() == 1; }));
  // Each step lets the 15 s sweep run; a push keeps the socket's heartbeat fed.
  for (int i = 0; i < 6 && pending.wait_for(0s) != std::future_status::ready; ++i) {
    // Taken before the push, so that the wait below can tell the new push from those of earlier
    // rounds.
    const auto pushed = w.pushes().size();
    clock.advance(15s);
    gateway.push(99, "");
    // Each round waits until the push has arrived before the clock moves again; without that,
    // several steps could pass with nothing received. The request may also end during a step, so
    // that ends the wait too.
    ASSERT_TRUE(testing::eventually([&] { return w.pushes().size() > pushed || pending.wait_for(0s) == std::future_status::ready; }));
  }
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_FALSE(got);
  // A time-out is not one of the unavailable errors. The list is not asked again over HTTP,
  // although a good answer is ready there.
  EXPECT_EQ(got.error(), api::http::timeout_error());
  EXPECT_TRUE(api.server.requests().empty());
  EXPECT_EQ(testing::count_prefix(capture, "stock list GetStocksFieldsRequest"), 1u);
}

TEST(ListRequests, AnAnswerOverHttpLeavesTheBitsWanted) {
  QuoteApi api;
  api.server.on("POST", "/v2/quote/stock/fields", QuoteApi::proto(three_rows()));
  WireUnderTest w;
  StockStore store;
  components::stock::SubscriptionStore subscriptions;
  std::vector<bool> flags;
  // The callback gets a group of entries with one result for all of them; it is spread to one flag
  // per entry so that both the number and the value can be checked.
  QuoteTaskContext ctx{BinaryClient{{}, w.wire, {}}, &store, &subscriptions,
                       [&](std::span<const SubscriptionEntry> entries, bool ok) { flags.insert(flags.end(), entries.size(), ok); }};
  auto rows = runtime::run(quote_list_task(ctx, std::vector<Counter>{counter("ST/HK/700")}, SubTypes::LIST));
  ASSERT_TRUE(rows) << api::http::describe(rows.error());
  // The fetch succeeds and yet its one entry is reported as false: rows that came over HTTP do not
  // count as an answer on the socket.
  EXPECT_EQ(flags, std::vector<bool>{false});
}

}  // namespace
}  // namespace engine::ws::binary::client
