/*
 * Runs an io_context on one thread of its own and provides the coroutine helpers that servers use
 * on it. The constructor already listens, start() spawns the main coroutine and then the thread,
 * halt() stops and joins it, and stop() also destroys what was pending. The helpers receive errors
 * as values through use_tuple, so a failed wait or a vanished peer does not throw.
 */
#include "testing/server_loop_impl.h"

// g++ 12 with optimisation takes Asio's pooled coroutine-frame allocation and release for a
// mismatched new/delete pair; they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

namespace mc::testing::detail {

asio::ssl::context make_server_tls(const CertifiedKey& identity) {
  const CertifiedKey& id = identity.cert_pem.empty() ? shared_leaf() : identity;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  tls.use_certificate_chain(asio::buffer(id.cert_pem));
  tls.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
  return tls;
}

ServerLoop::ServerLoop() : context_(std::make_unique<asio::io_context>(1)) {
  // Only ever the loopback address: these servers must never be reachable from elsewhere.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Port 0 lets the system pick a free port, read back on the next line. This constructor also
  // binds and listens, so clients can already connect before start(); they wait in the backlog.
  acceptor_.emplace(*context_, endpoint);
  port_ = acceptor_->local_endpoint().port();
}

ServerLoop::~ServerLoop() { stop(); }

void ServerLoop::start(asio::awaitable<void> main) {
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  // The completion handler drops any exception that leaves `main`.
  asio::co_spawn(*context_, std::move(main), [](std::exception_ptr) {});
  thread_ = std::thread([this] { context_->run(); });
}

void ServerLoop::halt() {
  if (!context_) return;
  context_->stop();
  // Must be called from another thread, since the loop cannot join itself. The joinable() test
  // covers a repeated call and a loop that was never started.
  if (thread_.joinable()) thread_.join();
}

void ServerLoop::stop() {
  if (!context_) return;
  halt();
  // The acceptor uses the context's services, so it has to go first.
  acceptor_.reset();
  context_.reset();
}

asio::awaitable<void> wait_for_gate(Gate gate) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polling with a timer leaves the single loop thread free for other coroutines; a gate that is
  // already open costs no wait.
  while (!gate.is_open()) {
    timer.expires_after(gate_poll_interval);
    co_await timer.async_wait(use_tuple);
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

asio::awaitable<void> close_gracefully(TlsStream& stream) {
  beast::get_lowest_layer(stream).expires_after(close_grace);
  co_await stream.async_shutdown(use_tuple);
  drop_connection(stream);
}

asio::awaitable<void> close_gracefully(PlainStream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once, outside the loop, so the deadline bounds the whole drain: a peer that keeps sending
  // cannot extend it.
  stream.expires_after(close_grace);
  char scratch[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
  }
  drop_connection(stream);
}

std::string reason_phrase(int status) {
  auto phrase = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  return phrase.empty() ? "Unknown" : std::string(phrase);
}

}  // namespace mc::testing::detail
