// Fuzz target: arbitrary peer bytes after a good handshake, fed to the transport task over Beast's
// in-memory stream. Whatever the bytes, the task hands up at most what it read and ends with the
// connection-closed error once the peer's side is gone; it never crashes or hangs.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "engine/runtime/runtime.h"
#include "engine/runtime/test_support.h"
#include "engine/ws/transport/socket_impl.h"
#include "engine/ws/transport/transport.h"

namespace {

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace ws = engine::ws::transport;
namespace runtime = engine::runtime;
using Client = ws::BeastSocket<beast::test::stream>;
using Server = beast::websocket::stream<beast::test::stream>;

runtime::Task<bool> accept(std::shared_ptr<Server> server) {
  auto [ec] = co_await server->async_accept(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

runtime::Task<bool> handshake(std::shared_ptr<Client> client) {
  auto [ec] = co_await client->ws().async_handshake("localhost", "/", asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& context = runtime::engine_runtime().io_context();
  auto client = std::make_shared<Client>(context);
  auto server = std::make_shared<Server>(context);
  client->ws().next_layer().connect(server->next_layer());
  auto accepted = runtime::start(accept(server));
  if (!runtime::run(handshake(client)) || !accepted.get()) std::abort();

  // The peer's bytes, then the end of its side.
  client->ws().next_layer().append(std::string_view(reinterpret_cast<const char*>(data), size));
  server->next_layer().close();

  runtime::Channel<ws::TransportEvent> events(ws::event_channel_capacity);
  auto handle = std::make_optional(ws::start_transport(client, std::move(events.sender)));
  client.reset();
  std::size_t handed = 0;
  std::optional<ws::TransportEvent> last;
  while (auto e = runtime::run(events.receiver.receive())) {
    if (++handed > size + 4) std::abort();  // more events than bytes: something repeats
    last = std::move(*e);
    if (handed == 1 || last->kind == ws::TransportEvent::Kind::Error) handle.reset();
  }
  if (!last || *last != ws::TransportEvent::failure(ws::TransportError::connection_closed())) std::abort();
  return 0;
}
