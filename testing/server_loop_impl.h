// Private machinery shared by the loopback servers: a listener on 127.0.0.1 with its own
// io_context and thread, the TLS server context, and small awaitable helpers. Included only by
// the servers' .cpp files.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "testing/gate.h"
#include "testing/test_ca.h"

namespace mc::testing::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Every await in the servers yields (error_code, …) so that a peer going away is a value.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How often a held step looks at its gate.
inline constexpr std::chrono::milliseconds gate_poll_interval{2};
// How long a graceful close waits for the peer before it just closes.
inline constexpr std::chrono::seconds close_grace{1};

// A TLS 1.2+ server context presenting `identity` (shared_leaf() when empty).
asio::ssl::context make_server_tls(const CertifiedKey& identity);

// An io_context on its own thread with an acceptor listening on 127.0.0.1 at an ephemeral port.
class ServerLoop {
 public:
  ServerLoop();
  ~ServerLoop();
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  asio::io_context& context() { return *context_; }
  tcp::acceptor& acceptor() { return *acceptor_; }
  std::uint16_t port() const { return port_; }

  // Spawns `main` on the loop and starts the thread. Call once.
  void start(asio::awaitable<void> main);
  // Stops the loop and joins the thread; pending operations stay until stop(). Idempotent.
  void halt();
  // halt(), then destroys every pending operation (the coroutine frames with their sockets).
  // Idempotent; afterwards nothing runs on the loop and context() must not be used.
  void stop();
  bool stopped() const { return !context_; }

 private:
  std::unique_ptr<asio::io_context> context_;
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

// Completes once `gate` is open.
asio::awaitable<void> wait_for_gate(Gate gate);
// A real wait; for the short delays scripts ask for.
asio::awaitable<void> pause(std::chrono::milliseconds duration);

// Ends the TCP connection at once: no TLS close_notify, no waiting. Pending operations on the
// stream complete with an error.
template <class Stream>
void drop_connection(Stream& stream) {
  beast::error_code ignored;
  auto& socket = beast::get_lowest_layer(stream).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Ends a connection so the peer reads everything that was sent: TLS sends its close_notify, a
// plain socket half-closes and drains what the client still sends (closing with unread input
// would reset the connection and could discard our last bytes on the client's side). Each waits
// at most close_grace for the peer.
asio::awaitable<void> close_gracefully(TlsStream& stream);
asio::awaitable<void> close_gracefully(PlainStream& stream);

// The standard reason phrase of an HTTP status ("Unknown" when it has none).
std::string reason_phrase(int status);

}  // namespace mc::testing::detail
