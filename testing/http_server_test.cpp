/*
 * Drives the scripted server over real loopback connections and checks both ends: what the client
 * got back and what the server recorded. A typical test registers its routes, connects to the port
 * the system picked, sends requests and then reads the server's counts and copies. `connect()` and
 * `result.ec` are error values, so a false expectation on them means success. The server works on
 * its own thread, so a test either blocks in a `wait_for_*` helper or relies on a request being
 * recorded before its handler runs, which makes a received reply proof of the record.
 */
#include "testing/http_server.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "testing/test_client_impl.h"

namespace mc::testing {
namespace {

namespace http = client::http;
using client::HttpConnection;
using std::chrono_literals::operator""ms;

// `window_bits` selects the container zlib expects: 15 reads a zlib wrapper, and adding 16 (31)
// reads a gzip one. The whole input goes through a single `inflate` call with 64 KiB of output, so
// only a stream that is complete, passes its checksum and fits gives Z_STREAM_END; anything else
// returns the marker text, which matches no scripted body.
std::string inflate_text(const std::string& data, int window_bits) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, window_bits), Z_OK);
  std::string out(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return rc == Z_STREAM_END ? out : "<broken stream>";
}

// `size` goes in as the capacity of `out` and comes back as the decoded length, which is why the
// string is trimmed to it afterwards. Text over 64 KiB counts as broken, as in inflate_text.
std::string brotli_text(const std::string& data) {
  std::string out(1 << 16, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "<broken stream>";
  out.resize(size);
  return out;
}

// A missing field reads as an empty string here, so a test that must tell absent from empty uses
// `count()` instead.
std::string field(const http::response<http::string_body>& response, std::string_view name) {
  return std::string(response[name]);
}

TEST(HttpServer, HttpsVerifiesAgainstTheTestCaForBothLoopbackNames) {
  HttpServer server(HttpServer::https());
  server.on("/hello", HttpReply::text("hi"));
  // Both names go through a full handshake on a connection of their own, so the default leaf has
  // to be valid for the DNS name and for the IP address alike.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    HttpConnection connection(server.port(), client::verifying_tls(shared_test_ca().cert_pem()), host);
    ASSERT_FALSE(connection.connect()) << "handshake with verification failed";
    auto result = connection.get("/hello");
    ASSERT_FALSE(result.ec) << result.ec.message();
    EXPECT_EQ(result.response.result_int(), 200);
    EXPECT_EQ(result.response.body(), "hi");
  }
  // One request per host name, hence two.
  ASSERT_TRUE(server.wait_for_requests(2));
  EXPECT_TRUE(server.requests()[0].tls);
  EXPECT_EQ(server.origin(), "https://127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpServer, VerifyingClientRejectsBadCertificates) {
  TestCa other_ca;
  struct Case {
    const char* name;
    CertifiedKey identity;
  } cases[] = {
      {"wrong name", shared_test_ca().issue(CertOptions::wrong_name())},
      {"expired", shared_test_ca().issue(CertOptions::expired())},
      {"not yet valid", shared_test_ca().issue(CertOptions::not_yet_valid())},
      {"other authority", other_ca.issue()},
  };
  // Every case gets a fresh server, so the counts below start at zero and belong to that
  // certificate alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(HttpServer::https(c.identity));
    HttpConnection connection(server.port(), client::verifying_tls(shared_test_ca().cert_pem()));
    EXPECT_TRUE(connection.connect());
    // The TCP connection is accepted before the TLS handshake begins, so it is counted even though
    // the client then refuses the certificate; no HTTP request can follow, which the zero below
    // confirms.
    ASSERT_TRUE(server.wait_for_connections(1));
    EXPECT_EQ(server.request_count(), 0u);
  }
  // A leaf of the other authority passes with a client that trusts that authority: the rejection
  // above is about the issuer, not the leaf.
  HttpServer server(HttpServer::https(other_ca.issue()));
  HttpConnection connection(server.port(), client::verifying_tls(other_ca.cert_pem()));
  EXPECT_FALSE(connection.connect());
}

TEST(HttpServer, RecordsRequestsAsReceived) {
  HttpServer server;
  server.on("POST", "/orders", HttpReply::json(R"({"id":1})", 201));
  HttpConnection connection(server.port());
  ASSERT_FALSE(connection.connect());

  http::request<http::string_body> request(http::verb::post, "/orders?a=1&b=x%20y", 11);
  // `insert` appends, while `set` would replace: the two X-Twice fields must both reach the server
  // for the duplicate count below to mean anything.
  request.insert("X-Api-Key", "key-1");
  request.insert("x-lower", "v");
  request.insert("X-Twice", "1");
  request.insert("X-Twice", "2");
  request.body() = R"({"qty":5})";
  auto first = connection.send(request);
  ASSERT_FALSE(first.ec);
  EXPECT_EQ(first.response.result_int(), 201);
  EXPECT_EQ(first.response.body(), R"({"id":1})");
  EXPECT_EQ(field(first.response, "Content-Type"), "application/json");

  // No route has this path, so the fallback answers. A 404 is a complete reply, not a transport
  // error, and leaves the connection usable.
  auto second = connection.get("/unknown");
  ASSERT_FALSE(second.ec);
  EXPECT_EQ(second.response.result_int(), 404);

  HttpConnection another(server.port());
  ASSERT_FALSE(another.connect());
  ASSERT_FALSE(another.get("/x").ec);

  ASSERT_TRUE(server.wait_for_requests(3));
  // `requests()` returns a copy, so it is kept in a local: `r` below refers into it and would
  // dangle if bound to an element of the temporary.
  auto requests = server.requests();
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/orders?a=1&b=x%20y");
  EXPECT_EQ(r.path(), "/orders");
  EXPECT_EQ(r.query(), "a=1&b=x%20y");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.body, R"({"qty":5})");
  EXPECT_FALSE(r.tls);
  // The client adds Host and Content-Length behind the inserted fields; 9 is the byte length of
  // {"qty":5}. The comparison is exact in order, case and duplicates, so a change in what the
  // client adds by itself shows up here too.
  std::vector<Header> expected = {{"X-Api-Key", "key-1"}, {"x-lower", "v"},   {"X-Twice", "1"},
                                  {"X-Twice", "2"},       {"Host", "localhost"},
                                  {"Content-Length", "9"}};
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(r.header("x-api-key"), "key-1");
  EXPECT_EQ(r.header_count("x-twice"), 2u);
  EXPECT_FALSE(r.header("absent"));

  // Keep-alive: the first two share a connection, the third came on a new one.
  EXPECT_EQ(requests[0].connection_id, 1u);
  EXPECT_EQ(requests[1].connection_id, 1u);
  EXPECT_EQ(requests[1].index_on_connection, 1u);
  EXPECT_EQ(requests[2].connection_id, 2u);
  EXPECT_EQ(requests[2].index_on_connection, 0u);
  EXPECT_EQ(server.connection_count(), 2u);
}

// A handler reads the request it answers, kept or not; a server that keeps none still counts them.
TEST(HttpServer, HandlersReadTheirRequestWhetherOrNotRequestsAreKept) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    HttpServer::Options options;
    options.keep_requests = keep;
    HttpServer server(options);
    // The reply joins a header, the body and the query, so one comparison proves that all three
    // reached the handler. For the word "one" the answer is "one|one-body|n=one".
    server.on("POST", "/echo", [](const HttpRequest& r) {
      return HttpReply::text(r.header("x-echo").value_or("-") + "|" + r.body + "|" + r.query());
    });
    HttpConnection connection(server.port());
    ASSERT_FALSE(connection.connect());
    for (std::string word : {"one", "two"}) {
      http::request<http::string_body> request(http::verb::post, "/echo?n=" + word, 11);
      request.insert("X-Echo", word);
      request.body() = word + "-body";
      request.prepare_payload();
      auto result = connection.send(request);
      ASSERT_FALSE(result.ec);
      EXPECT_EQ(result.response.body(), word + "|" + word + "-body|n=" + word);
    }
    ASSERT_TRUE(server.wait_for_requests(2));
    EXPECT_EQ(server.request_count(), 2u);
    const auto requests = server.requests();
    // Must stop the test on a mismatch, because the indexing below needs two elements.
    ASSERT_EQ(requests.size(), keep ? 2u : 0u);
    if (keep) {
      EXPECT_EQ(requests[1].header("x-echo"), "two");
    }
  }
}

TEST(HttpServer, CannedRepliesCarryStatusReasonHeadersAndOrder) {
  HttpServer server;
  server.on("/moved", HttpReply::redirect(302, "/new"));
  server.on("/custom", HttpReply{.status = 418, .reason = "Short And Stout",
                                 .headers = {{"X-One", "1"}, {"x-two", "2"}}, .body = "tea"});
  // Three calls against two replies: 503, then 200, then the last one again.
  server.on("/flaky", in_turn({HttpReply::text("busy", 503), HttpReply::text("ok")}));
  HttpConnection connection(server.port());
  ASSERT_FALSE(connection.connect());

  auto moved = connection.get("/moved");
  EXPECT_EQ(moved.response.result_int(), 302);
  EXPECT_EQ(field(moved.response, "Location"), "/new");

  auto custom = connection.get("/custom");
  EXPECT_EQ(custom.response.result_int(), 418);
  EXPECT_EQ(custom.response.reason(), "Short And Stout");
  EXPECT_EQ(custom.response.body(), "tea");
  // Iteration follows the order on the wire, so this also shows that scripted headers come before
  // those the server adds.
  auto it = custom.response.begin();
  EXPECT_EQ(it->name_string(), "X-One");
  EXPECT_EQ((++it)->name_string(), "x-two");

  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(connection.get("/flaky").response.result_int());
  EXPECT_EQ(statuses, (std::vector<int>{503, 200, 200}));
}

TEST(HttpServer, DropInMidBodyIsATruncatedRead) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpServer server(tls ? HttpServer::https() : HttpServer::Options{});
    // The head declares 100 bytes but only 10 follow before the TCP close. Plain HTTP reports that
    // as a partial message; over TLS the missing close_notify may surface first as a truncated
    // stream, so the check accepts either error.
    server.on("/cut", HttpReply{.body = std::string(100, 'x'), .drop_after = 10});
    HttpConnection connection(server.port(), tls ? client::verifying_tls(shared_test_ca().cert_pem()) : nullptr);
    ASSERT_FALSE(connection.connect());
    auto result = connection.get("/cut");
    EXPECT_TRUE(result.ec == http::error::partial_message ||
                result.ec == client::asio::ssl::error::stream_truncated)
        << result.ec.message();
    EXPECT_EQ(result.response.body(), std::string(10, 'x'));
  }
}

TEST(HttpServer, RawBytesAndSilentDropsReplaceTheReply) {
  HttpServer server;
  server.on("/raw", HttpReply{.raw = "HTTP/1.1 299 Odd\r\nContent-Length: 2\r\nX-Raw: yes\r\n\r\nok"});
  server.on("/nothing", HttpReply{.drop_without_reply = true});
  HttpConnection connection(server.port());
  ASSERT_FALSE(connection.connect());
  auto raw = connection.get("/raw");
  ASSERT_FALSE(raw.ec) << raw.ec.message();
  EXPECT_EQ(raw.response.result_int(), 299);
  EXPECT_EQ(raw.response.reason(), "Odd");
  EXPECT_EQ(raw.response.body(), "ok");

  // A raw reply is followed by a close, so the next request needs a connection of its own.
  HttpConnection other(server.port());
  ASSERT_FALSE(other.connect());
  auto nothing = other.get("/nothing");
  EXPECT_TRUE(nothing.ec);
  // The silently dropped request counts as well, since recording happens before the handler picks
  // its reply.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpServer, ChunkedBodiesArriveInTheScriptedPieces) {
  HttpServer server;
  server.on("/chunks", HttpReply{.body = "hello chunked world", .framing = Framing::chunked, .chunk_size = 5});
  HttpConnection connection(server.port());
  ASSERT_FALSE(connection.connect());
  auto result = connection.get("/chunks");
  ASSERT_FALSE(result.ec) << result.ec.message();
  EXPECT_EQ(result.response.body(), "hello chunked world");
  // The body has 19 bytes, so chunks of 5 give 5 + 5 + 5 + 4, four in all; the empty chunk that
  // ends the body is not counted.
  EXPECT_EQ(connection.chunks_seen, 4u);
  EXPECT_EQ(field(result.response, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(result.response.count("Content-Length"), 0u);
  // The closing chunk marks the end of the body, so the connection need not be closed to delimit
  // it.
  EXPECT_TRUE(result.response.keep_alive());
}

TEST(HttpServer, EncodedBodiesDecodeToTheScriptedText) {
  std::string text = "quote quote quote quote quote quote";
  struct Case {
    Encoding encoding;
    const char* token;
    std::string (*decode)(const std::string&);
  } cases[] = {
      {Encoding::gzip, "gzip", [](const std::string& d) { return inflate_text(d, 15 + 16); }},
      {Encoding::deflate, "deflate", [](const std::string& d) { return inflate_text(d, 15); }},
      {Encoding::br, "br", brotli_text},
  };
  HttpServer server;
  for (const auto& c : cases) {
    server.on(std::string("/") + c.token, HttpReply{.body = text, .encoding = c.encoding});
    // Compression comes before chunking, so the 7-byte pieces cut through the compressed stream
    // and joining them must restore it exactly.
    server.on(std::string("/chunked-") + c.token,
              HttpReply{.body = text, .encoding = c.encoding, .framing = Framing::chunked, .chunk_size = 7});
  }
  HttpConnection connection(server.port());
  ASSERT_FALSE(connection.connect());
  for (const auto& c : cases) {
    for (std::string prefix : {"/", "/chunked-"}) {
      SCOPED_TRACE(prefix + c.token);
      auto result = connection.get(prefix + c.token);
      ASSERT_FALSE(result.ec) << result.ec.message();
      EXPECT_EQ(field(result.response, "Content-Encoding"), c.token);
      // The client undoes the chunking but not the content encoding; without this check, a body
      // sent uncompressed would be harder to tell from a decoder problem.
      EXPECT_NE(result.response.body(), text);
      EXPECT_EQ(c.decode(result.response.body()), text);
    }
  }
}

TEST(HttpServer, HeldReplyWaitsForTheGate) {
  HttpServer server;
  Gate gate;
  // The reply holds its own copy of the gate, yet opening the local one releases it: copies share
  // one state.
  server.on("/slow", HttpReply{.body = "late", .hold_head = gate});
  std::atomic<bool> answered{false};
  client::HttpResult result;
  // `get` blocks until the reply arrives, so it runs on a second thread while this one keeps
  // control of the gate.
  std::thread caller([&] {
    HttpConnection connection(server.port());
    if (!connection.connect()) result = connection.get("/slow");
    answered = true;
  });
  // Returns while the reply is still held, because the request is recorded before its handler
  // runs. From here on, only the gate keeps the caller waiting.
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_FALSE(answered.load());
  gate.open();
  // `result` is a plain object written by the other thread; joining first is what makes reading it
  // below free of a data race.
  caller.join();
  EXPECT_FALSE(result.ec);
  EXPECT_EQ(result.response.body(), "late");
}

TEST(HttpServer, CloseEndsTheConnectionAfterTheReply) {
  HttpServer server;
  server.on("/bye", HttpReply{.body = "bye", .close = true});
  HttpConnection connection(server.port());
  ASSERT_FALSE(connection.connect());
  auto result = connection.get("/bye");
  ASSERT_FALSE(result.ec);
  EXPECT_FALSE(result.response.keep_alive());
  EXPECT_TRUE(connection.get("/bye").ec);  // the server closed its end
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(server.wait_for_closed(1));

  // And the other way round: the server sees a client leave a kept-alive connection.
  {
    HttpConnection leaving(server.port());
    ASSERT_FALSE(leaving.connect());
    ASSERT_FALSE(leaving.get("/other").ec);
    // The request got the fallback's 404 on a kept-alive connection, and `leaving` is still in
    // scope, so neither side has closed yet.
    EXPECT_FALSE(server.is_closed(2));
  }
  // Leaving the scope destroyed the client, but the server notices on its own thread, so this
  // waits rather than asking `is_closed` at once.
  EXPECT_TRUE(server.wait_for_closed(2));
}

TEST(HttpServer, UntilCloseBodyEndsWithTheConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpServer server(tls ? HttpServer::https() : HttpServer::Options{});
    // With no declared length, the close is the only end marker. Unlike `drop_after`, this must be
    // an orderly close, or a TLS client could not tell a finished body from a cut one.
    server.on("/stream", HttpReply{.body = "all of it", .framing = Framing::until_close});
    HttpConnection connection(server.port(), tls ? client::verifying_tls(shared_test_ca().cert_pem()) : nullptr);
    ASSERT_FALSE(connection.connect());
    auto result = connection.get("/stream");
    EXPECT_FALSE(result.ec) << result.ec.message();  // over TLS, ended by close_notify
    EXPECT_EQ(result.response.body(), "all of it");
  }
}

TEST(HttpServer, EndlessBodyKeepsTricklingUntilTheClientGivesUp) {
  HttpServer server;
  server.on("/endless", HttpReply{.body = "start", .framing = Framing::chunked,
                                  .trickle = Trickle{.piece = "..", .every = 5ms}});
  client::asio::io_context context;
  // The body never ends, so a read of the whole message would not return; this coroutine reads
  // piecemeal instead. The closure is a temporary that lives until `run` returns, which keeps its
  // reference captures valid while the coroutine is suspended.
  auto received = client::run(context, [&]() -> client::asio::awaitable<std::string> {
    client::beast::tcp_stream stream(context);
    if (co_await client::connect_loopback(stream, server.port())) co_return "";
    http::request<http::string_body> request(http::verb::get, "/endless", 11);
    co_await http::async_write(stream, request, client::use_tuple);
    client::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Bytes read past the head stay in `buffer`, so the body reads below must go on with the same
    // buffer and parser.
    co_await http::async_read_header(stream, buffer, parser, client::use_tuple);
    // Read until a good stretch of trickle arrived; the body must still be open.
    while (parser.get().body().size() < 5 + 2 * 20 && !parser.is_done()) {
      auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, client::use_tuple);
      if (ec) break;
    }
    // A finished parser would mean the server had sent the closing chunk.
    EXPECT_FALSE(parser.is_done());
    co_return parser.get().body();
  }());
  EXPECT_EQ(received.substr(0, 7), "start..");
  // 45 is "start" (5 bytes) plus 20 pieces of 2 bytes. One read may bring several pieces, so the
  // size can be larger.
  EXPECT_GE(received.size(), 45u);
}

}  // namespace
}  // namespace mc::testing
