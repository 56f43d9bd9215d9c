// The multi driver: one curl multi handle per transport client, driven on a strand of the
// client's executor. curl's sockets are waited on through the io_context's reactor and curl's
// timer is one Asio timer, so no thread ever blocks on a transfer and everything of curl runs on
// the strand. Private to the transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <curl/curl.h>
#include <openssl/types.h>

#include "engine/helper/tls/transport.h"

namespace engine::helper::tls {

struct EasyHandle;
struct Hop;
struct HopOutcome;
struct SocketEntry;

class MultiState : public std::enable_shared_from_this<MultiState> {
 public:
  MultiState(const boost::asio::any_io_executor& ex, TransportSettings settings);
  ~MultiState();
  MultiState(const MultiState&) = delete;
  MultiState& operator=(const MultiState&) = delete;

  const TransportSettings& settings() const noexcept { return settings_; }
  // The strand runs on the io_context's own executor type, not the type-erased one: every entry into
  // a strand asks its executor whether it may block, which a type-erased executor answers with an
  // allocation.
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  const Strand& strand() const noexcept { return strand_; }

  // Runs one hop to its end; the outcome comes back through the hop's oneshot.
  void start(std::shared_ptr<Hop> hop);
  // Takes an abandoned hop out of the multi handle (its waiter is gone).
  void abandon(std::shared_ptr<Hop> hop);

  // OpenSSL's verification store: the system's default paths plus the extra CA file; taken once,
  // shared with the other transports of the same trust (trust.h).
  X509_STORE* trust_store();

  // An easy handle with the client's fixed options set (from the client's idle handles when it has
  // one), or null when curl cannot make one. Any thread. A handle keeps its buffers and its fixed
  // options from transfer to transfer: making and setting up a fresh one per transfer costs more
  // than the rest of a kept-alive request's work in curl.
  std::unique_ptr<EasyHandle> take_easy();
  // Ends a finished transfer's handle: kept for the next transfer, or cleaned up when enough are
  // idle. On the strand; the handle is out of the multi handle.
  void give_back_easy(std::unique_ptr<EasyHandle> handle);

  // Every function below is called by curl or OpenSSL: no exception may unwind through their C
  // frames, so each catches at its boundary and fails its part of the transfer instead.

  // Called per new connection with the connection's own SSL_CTX; `userp` is the hop.
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) noexcept;
  static curl_socket_t on_open_socket(void* userp, curlsocktype purpose, curl_sockaddr* address) noexcept;
  static int on_close_socket(void* userp, curl_socket_t fd) noexcept;

 private:
  static int on_verify(X509_STORE_CTX* store_ctx, void* arg) noexcept;
  static int verify(X509_STORE_CTX* store_ctx, Hop& hop);
  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept;
  static int watch_socket(MultiState* self, curl_socket_t fd, int what);
  static int on_timer(CURLM*, long timeout_ms, void* userp) noexcept;
  static int set_timer(MultiState* self, long timeout_ms);
  static void on_ready(const std::weak_ptr<MultiState>& weak, const std::weak_ptr<SocketEntry>& weak_entry,
                       const boost::system::error_code& ec, int direction);

  void add(const std::shared_ptr<Hop>& hop);
  void hand_resolve(Hop& hop);
  void forget_resolve(const Hop& hop);
  bool is_active(const Hop& hop) const noexcept;
  std::shared_ptr<Hop> take_active(Hop& hop);
  void arm_timer(std::chrono::steady_clock::time_point at);
  void run_due_now();
  void settle();
  void arm(const std::shared_ptr<SocketEntry>& entry);
  void action(curl_socket_t fd, int mask);
  void socket_action(curl_socket_t fd, int mask);
  void finish(Hop& hop, HopOutcome outcome);

  TransportSettings settings_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // curl's timeout, when it has one
  bool due_now_ = false;                                     // curl asked for its timeout at once
  bool timer_armed_ = false;                                 // a wait on `timer_` is pending
  std::uint64_t timer_generation_ = 0;                       // of the latest wait
  int in_curl_ = 0;                                          // calls of ours into curl under way
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> foreign_;
  std::vector<std::shared_ptr<Hop>> active_;  // the hops in the multi handle (each knows its place)
  // The CURLOPT_RESOLVE entry last handed to curl for each "host:port" (see `hand_resolve`).
  std::map<std::string, std::string, std::less<>> resolved_;
  std::mutex store_mutex_;
  X509_STORE* store_ = nullptr;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<EasyHandle>> idle_easy_;  // finished handles, their per-transfer options cleared
};

}  // namespace engine::helper::tls
