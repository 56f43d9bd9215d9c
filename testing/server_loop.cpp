#include "testing/server_loop_impl.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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
  acceptor_.emplace(*context_, endpoint);
  port_ = acceptor_->local_endpoint().port();
}

ServerLoop::~ServerLoop() { stop(); }

void ServerLoop::start(asio::awaitable<void> main) {
  asio::co_spawn(*context_, std::move(main), [](std::exception_ptr) {});
  thread_ = std::thread([this] { context_->run(); });
}

void ServerLoop::stop() {
  if (!context_) return;
  context_->stop();
  if (thread_.joinable()) thread_.join();
  acceptor_.reset();
  context_.reset();
}

asio::awaitable<void> wait_for_gate(Gate gate) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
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

}  // namespace mc::testing::detail
