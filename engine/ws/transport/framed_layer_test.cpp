// The framing layer over Beast's in-memory stream: what it hands on stops at every frame's end, so
// that a message found whole in memory can be taken past the WebSocket stream, whatever sizes the
// socket's reads come in.
#include "engine/ws/transport/framed_layer.h"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "engine/ws/transport/test_support_impl.h"

namespace engine::ws::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Layer = FramedLayer<beast::test::stream>;

using testing::server_frame;

struct Message {
  bool text = false;
  std::string data;
  friend bool operator==(const Message&, const Message&) = default;
};

// Every kind of frame a server sends, in one stream: each message must come out once and in
// order, however the socket cuts the bytes, and with the stream's own reads and the layer's
// takes mixed.
TEST(FramedLayerTest, MessagesComeOutWholeAndInOrderAtEveryReadSize) {
  const std::string bytes = server_frame(0x82, "") + server_frame(0x82, "a") + server_frame(0x89, "p") +
                            server_frame(0x82, std::string(200, 'b')) + server_frame(0x81, "hi") + server_frame(0x02, "ab") +
                            server_frame(0x80, "c") + server_frame(0x82, std::string(70000, 'd')) + server_frame(0x8a, "q") +
                            server_frame(0x82, "z") + server_frame(0x82, "y") + server_frame(0x82, "x");
  const std::vector<Message> expected = {{false, ""},    {false, "a"}, {false, std::string(200, 'b')}, {true, "hi"},
                                         {false, "abc"}, {false, std::string(70000, 'd')},         {false, "z"},
                                         {false, "y"},  {false, "x"}};
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                                std::size_t{64}, std::size_t{1000}, std::size_t{1} << 20}) {
    asio::io_context io;
    websocket::stream<Layer> client(io);
    websocket::stream<beast::test::stream> server(io);
    client.next_layer().next_layer().connect(server.next_layer());
    client.next_layer().next_layer().read_size(cut);
    // The frames follow the handshake's answer at once, so that they come in with its last read.
    server.async_accept([&](beast::error_code ec) {
      ASSERT_FALSE(ec);
      asio::write(server.next_layer(), asio::buffer(bytes));
    });
    beast::error_code handshake_ec;
    client.async_handshake("localhost", "/", [&](beast::error_code ec) { handshake_ec = ec; });
    io.run();
    ASSERT_FALSE(handshake_ec) << cut;

    std::vector<Message> got;
    std::size_t taken = 0;
    while (got.size() < expected.size()) {
      if (client.next_layer().simple_frame_ready(std::size_t{1} << 20)) {
        std::string data;
        client.next_layer().take_simple_frame(data);
        got.push_back({false, std::move(data)});
        ++taken;
        continue;
      }
      beast::flat_buffer buffer;
      beast::error_code ec;
      client.read(buffer, ec);
      ASSERT_FALSE(ec) << cut << ": " << ec.message();
      got.push_back({client.got_text(), beast::buffers_to_string(buffer.data())});
    }
    EXPECT_EQ(got, expected) << cut;
    // Read in large pieces, the one-frame binary messages found whole after a message are taken
    // from memory: the first two, and the last two that came in with the large one's end.
    if (cut > bytes.size()) {
      EXPECT_EQ(taken, 4u);
    }
  }
}

// Writes made while the layer holds them reach the socket only with the first write after the
// hold, all in one write and in their order; each writer is told of its own bytes only. Without a
// hold, a write goes straight through.
TEST(FramedLayerTest, HeldWritesGoOutWithTheNextOneInOneWrite) {
  asio::io_context io;
  Layer layer(io);
  beast::test::stream peer(io);
  layer.next_layer().connect(peer);
  const std::vector<std::string> texts = {"one", "two", std::string(5000, 'x'), "three", "four"};
  std::vector<std::size_t> told;
  auto write = [&](const std::string& text) {
    asio::async_write(layer, asio::buffer(text), [&](beast::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      told.push_back(n);
    });
    io.run();
    io.restart();
  };
  auto sent = [&] { return beast::buffers_to_string(peer.buffer().data()); };

  layer.hold_writes(true);
  for (std::size_t i = 0; i < 3; ++i) write(texts[i]);
  EXPECT_EQ(told, (std::vector<std::size_t>{3, 3, 5000}));
  EXPECT_EQ(sent(), "");
  EXPECT_EQ(layer.next_layer().nwrite(), 0u);
  EXPECT_EQ(layer.held_bytes(), 5006u);

  layer.hold_writes(false);
  write(texts[3]);
  EXPECT_EQ(told.back(), 5u);
  EXPECT_EQ(sent(), texts[0] + texts[1] + texts[2] + texts[3]);
  EXPECT_EQ(layer.next_layer().nwrite(), 1u);
  EXPECT_EQ(layer.held_bytes(), 0u);

  write(texts[4]);
  EXPECT_EQ(told.back(), 4u);
  EXPECT_EQ(sent(), texts[0] + texts[1] + texts[2] + texts[3] + texts[4]);
  EXPECT_EQ(layer.next_layer().nwrite(), 2u);
}

// What the layer may take itself: only a whole, final, unmasked binary frame in the shortest
// length form, no larger than the limit; anything else stays with the WebSocket stream, which
// answers it or fails on it.
TEST(FramedLayerTest, OnlyAWholePlainBinaryFrameIsReady) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"binary", server_frame(0x82, "xyz"), true},
      {"empty binary", server_frame(0x82, ""), true},
      {"binary at the limit", server_frame(0x82, std::string(100, 'x')), true},
      {"binary over the limit", server_frame(0x82, std::string(101, 'x')), false},
      {"one byte missing", server_frame(0x82, "xyz").substr(0, 4), false},
      {"header cut", std::string("\x82\x7e\x00", 3), false},
      {"text", server_frame(0x81, "xyz"), false},
      {"first fragment", server_frame(0x02, "xyz"), false},
      {"continuation", server_frame(0x80, "xyz"), false},
      {"ping", server_frame(0x89, "xyz"), false},
      {"close", server_frame(0x88, std::string("\x03\xe8", 2)), false},
      {"reserved bit", server_frame(0xc2, "xyz"), false},
      {"masked", std::string("\x82\x83\x01\x02\x03\x04xyz", 9), false},
      {"long form for a short length", std::string("\x82\x7e\x00\x03xyz", 7), false},
      {"longest form for a short length", std::string("\x82\x7f\0\0\0\0\0\0\0\x03xyz", 13), false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Layer layer(io);
    beast::test::stream peer(io);
    layer.next_layer().connect(peer);
    asio::write(peer, asio::buffer("HTTP/1.1 101 Switching Protocols\r\n\r\n" + c.bytes));
    // The answer goes on alone, up to its blank line; the frame waits in the layer.
    std::string answer(256, '\0');
    beast::error_code ec;
    answer.resize(layer.read_some(asio::buffer(answer), ec));
    ASSERT_FALSE(ec) << c.name;
    EXPECT_EQ(answer, "HTTP/1.1 101 Switching Protocols\r\n\r\n") << c.name;
    EXPECT_EQ(layer.simple_frame_ready(100), c.ready) << c.name;
  }
}

// An answer that the stream took without the layer seeing its blank line leaves the layer
// unsure where frames begin: it never takes a frame itself from then on, whatever comes later.
TEST(FramedLayerTest, AnAnswerThatDidNotEndAtItsBlankLineStopsTheTaking) {
  asio::io_context io;
  Layer layer(io);
  beast::test::stream peer(io);
  layer.next_layer().connect(peer);
  asio::write(peer, asio::buffer("odd\n\n" + std::string("\r\n\r\n") + server_frame(0x82, "x")));
  std::string piece(5, '\0');
  beast::error_code ec;
  ASSERT_EQ(layer.read_some(asio::buffer(piece), ec), 5u);
  layer.handshake_done();
  piece.assign(5, '\0');
  ASSERT_EQ(layer.read_some(asio::buffer(piece), ec), 4u);  // up to the late blank line
  EXPECT_FALSE(layer.simple_frame_ready(100));
}

// A read never hands on more than the current frame, nor the answer past its blank line, even
// when the caller asks for more and more is there.
TEST(FramedLayerTest, ReadsStopAtTheEndOfTheAnswerAndOfEveryFrame) {
  asio::io_context io;
  Layer layer(io);
  beast::test::stream peer(io);
  layer.next_layer().connect(peer);
  const std::vector<std::string> pieces = {"HTTP/1.1 101 OK\r\nA: b\r\n\r\n", server_frame(0x82, "one"), server_frame(0x89, ""),
                                           server_frame(0x82, std::string(300, 'x')), server_frame(0x01, "t"), server_frame(0x80, "")};
  std::string all;
  for (const auto& p : pieces) all += p;
  asio::write(peer, asio::buffer(all));
  for (const auto& p : pieces) {
    std::string got(4096, '\0');
    beast::error_code ec;
    got.resize(layer.read_some(asio::buffer(got), ec));
    ASSERT_FALSE(ec);
    EXPECT_EQ(got, p);
  }
}

}  // namespace
}  // namespace engine::ws::transport
