// Fuzz target: arbitrary peer bytes after a good handshake, read once by a bare WebSocket stream
// and once through the framing layer with its one-frame messages taken from memory. The first
// byte sets the size of the socket's reads. Both must give the same messages and end the same way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "engine/ws/transport/framed_layer.h"

namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace websocket = beast::websocket;
using Layer = engine::ws::transport::FramedLayer<beast::test::stream>;

constexpr std::size_t message_max = 4096;

struct Outcome {
  std::vector<std::pair<bool, std::string>> messages;  // text?, data
  beast::error_code end;
  bool operator==(const Outcome&) const = default;
};

template <class Client>
Outcome read_all(std::string_view bytes, std::size_t cut, bool take) {
  asio::io_context io;
  websocket::stream<Client> client(io);
  websocket::stream<beast::test::stream> server(io);
  auto& lowest = beast::get_lowest_layer(client);
  lowest.connect(server.next_layer());
  lowest.read_size(cut);
  client.read_message_max(message_max);
  bool accepted = false;
  server.async_accept([&](beast::error_code ec) {
    if (ec) return;
    accepted = true;
    asio::write(server.next_layer(), asio::buffer(bytes.data(), bytes.size()));
    server.next_layer().close();
  });
  beast::error_code shaken;
  client.async_handshake("localhost", "/", [&](beast::error_code ec) { shaken = ec; });
  io.run();
  if (!accepted || shaken) std::abort();

  Outcome out;
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    if constexpr (requires { client.next_layer().simple_frame_ready(0); }) {
      if (take && client.next_layer().simple_frame_ready(message_max)) {
        std::string data;
        client.next_layer().take_simple_frame(data);
        out.messages.emplace_back(false, std::move(data));
        continue;
      }
    }
    beast::flat_buffer buffer;
    client.read(buffer, out.end);
    if (out.end) return out;
    out.messages.emplace_back(client.got_text(), beast::buffers_to_string(buffer.data()));
  }
  std::abort();  // more messages than bytes
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] == 0 ? 1 << 16 : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome bare = read_all<beast::test::stream>(bytes, cut, false);
  const Outcome framed = read_all<Layer>(bytes, cut, true);
  if (!(bare == framed)) std::abort();
  return 0;
}
