// The transport task over Beast's in-memory stream: reads cut into single bytes, and an operation
// that fails at every position in turn.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/runtime/runtime.h"
#include "engine/runtime/spawn.h"
#include "engine/ws/transport/socket_impl.h"
#include "engine/ws/transport/test_support_impl.h"

namespace engine::ws::transport {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using MemorySocket = BeastSocket<beast::test::stream>;
using ServerStream = websocket::stream<beast::test::stream>;
using testing::eventually;

// Both ends are shared because the coroutines below and the transport hold them as well as the
// test.
struct MemoryPair {
  std::shared_ptr<MemorySocket> client;
  std::shared_ptr<ServerStream> server;
};

// as_tuple delivers the error code as a value instead of throwing, so a failed operation becomes a
// plain false; the other helpers do the same.
runtime::Task<bool> server_accept(std::shared_ptr<ServerStream> server) {
  auto [ec] = co_await server->async_accept(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

runtime::Task<bool> client_handshake(std::shared_ptr<MemorySocket> client) {
  auto [ec] = co_await client->ws().async_handshake("localhost", "/", asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A handshaken pair; nothing when the handshake itself hit the failure.
std::optional<MemoryPair> memory_pair(beast::test::fail_count* fc, std::size_t client_read_size) {
  auto& context = runtime::engine_runtime().io_context();
  auto client = fc ? std::make_shared<MemorySocket>(context, *fc) : std::make_shared<MemorySocket>(context);
  auto server = std::make_shared<ServerStream>(context);
  // The two in-memory streams must be joined before either side starts its handshake.
  client->ws().next_layer().connect(server->next_layer());
  if (client_read_size) client->ws().next_layer().read_size(client_read_size);
  // The accept has to be under way first: the client's handshake waits for the server's answer, so
  // running it alone would never finish.
  auto accepted = runtime::start(server_accept(server));
  const bool shaken = runtime::run(client_handshake(client));
  if (!shaken) {
    // Closing both ends lets an accept that still waits for bytes end with an error; the wait
    // gives it time to do so before the pair is dropped.
    client->shutdown();
    server->next_layer().close();
    (void)accepted.wait_for(std::chrono::seconds(20));
    return std::nullopt;
  }
  if (!accepted.get()) return std::nullopt;
  return MemoryPair{std::move(client), std::move(server)};
}

// The text is taken by value so that it lives in the coroutine's frame: the buffer passed to
// async_write only points at it.
runtime::Task<bool> server_write(std::shared_ptr<ServerStream> server, std::string text) {
  server->text(true);
  auto [ec, n] = co_await server->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

runtime::Task<std::string> server_read(std::shared_ptr<ServerStream> server) {
  beast::flat_buffer buffer;
  auto [ec, n] = co_await server->async_read(buffer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "error: " + ec.message();
  co_return beast::buffers_to_string(buffer.data());
}

// With a read size of 1 even the frame headers arrive in pieces. The 300 and 5000 byte messages
// matter here, because a payload over 125 bytes needs an extended length field that is itself
// split.
TEST(MemoryStreamTest, SingleByteReadsStillGiveWholeMessages) {
  auto pair = memory_pair(nullptr, 1);
  ASSERT_TRUE(pair);
  runtime::Channel<TransportEvent> events(16);
  auto handle = start_transport(pair->client, std::move(events.sender));
  const std::vector<std::string> sent = {"a", std::string(300, 'b'), std::string(5000, 'c')};
  // All three messages are written before the first event is received, so the test also checks
  // that they are kept in order.
  for (const auto& m : sent) ASSERT_TRUE(runtime::run(server_write(pair->server, m)));
  for (const auto& m : sent) {
    auto e = runtime::run(events.receiver.receive());
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, TransportEvent::text(m));
  }
  ASSERT_TRUE(runtime::run(handle.send(WsMessage::text("back"))));
  EXPECT_EQ(runtime::run(server_read(pair->server)), "back");
}

// Every operation of the client's stream fails in turn: whatever the position, the transport
// hands up an error, closes its commands and ends; it never hangs or reads on after the failure.
TEST(MemoryStreamTest, FailureAtEveryOperation) {
  int transports = 0;
  // fail_count makes the n-th counted operation of the client's stream fail. Small values of n
  // break the handshake, and those rounds are skipped because no transport exists yet.
  for (std::size_t n = 1; n < 40; ++n) {
    SCOPED_TRACE(n);
    beast::test::fail_count fc(n);
    auto pair = memory_pair(&fc, 7);
    if (!pair) continue;
    ++transports;
    runtime::Channel<TransportEvent> events(64);
    auto handle = std::make_optional(start_transport(pair->client, std::move(events.sender)));
    // Results are ignored on purpose: depending on n, the failure may come before, between or
    // after these writes and sends.
    for (int i = 0; i < 3; ++i) {
      (void)runtime::run(server_write(pair->server, "s" + std::to_string(i)));
      (void)runtime::run(handle->send(WsMessage::text("c" + std::to_string(i))));
    }
    (void)runtime::run(handle->send(WsMessage::ping("p")));
    handle.reset();  // the last handle: the task ends in any case
    std::vector<TransportEvent> got;
    // The loop ends when receive gives nothing, which needs the transport to have let go of its
    // sender. The limit of 20 stops a transport that reports the same error forever; the server
    // sends only three messages.
    for (;;) {
      auto e = runtime::run(events.receiver.receive());
      if (!e) break;
      got.push_back(std::move(*e));
      ASSERT_LT(got.size(), 20u);
    }
    ASSERT_FALSE(got.empty());
    // Earlier events vary with n, as messages may or may not get through, but the last one must be
    // the closed connection.
    EXPECT_EQ(got.back(), TransportEvent::failure(TransportError::connection_closed()));
    pair->server->next_layer().close();
  }
  // Guards against a test that passes without testing: if nearly all rounds failed in the
  // handshake, the checks above would hardly run.
  EXPECT_GT(transports, 5);
}

}  // namespace
}  // namespace engine::ws::transport
