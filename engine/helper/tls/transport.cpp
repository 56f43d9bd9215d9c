#include "engine/helper/tls/transport.h"

#include "engine/helper/tls/trust.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "engine/log/log.h"
#include "engine/log/redact.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timeout.h"
#include "engine/util/text/ascii.h"

namespace engine::helper::tls {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "engine::helper::tls";

void ensure_curl_global() {
  static const bool ready = [] {
    // The engine's worker threads outlive `exit()` (the runtime is never torn down), so OpenSSL
    // must not free its locks and tables at exit under a handshake still running on one of them.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  if (!ready) fault("fail to initialise the HTTP library");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------------------------
// URLs of hops: parsed with curl's URL API.

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct HopUrl {
  std::string text;
  std::string scheme;
  std::string host;  // IPv6 literals in brackets
  std::uint16_t port = 0;

  std::string origin() const { return scheme + "://" + util::text::ascii_lower(host) + ":" + std::to_string(port); }
  // What failure texts and log lines show of it.
  std::string without_query() const { return log::redact_url(text); }
};

std::string url_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// Parses `text`, or resolves it against `base` when one is given.
std::expected<HopUrl, std::string> parse_hop_url(const std::string& text, const std::string* base = nullptr) {
  UrlHandle h(curl_url());
  if (!h) return std::unexpected(std::string("out of memory"));
  if (text.find('\0') != std::string::npos) return std::unexpected(std::string("malformed URL"));
  if (base) {
    if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
      return std::unexpected(std::string(curl_url_strerror(rc)));
  }
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  HopUrl u;
  u.text = url_part(h.get(), CURLUPART_URL);
  u.scheme = util::text::ascii_lower(url_part(h.get(), CURLUPART_SCHEME));
  u.host = url_part(h.get(), CURLUPART_HOST);
  std::string port = url_part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  u.port = static_cast<std::uint16_t>(std::strtoul(port.c_str(), nullptr, 10));
  if (u.host.empty()) return std::unexpected(std::string("URL has no host"));
  return u;
}

bool is_ip_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  std::array<unsigned char, 16> buf{};
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), buf.data()) == 1;
}

// Headers that authenticate the engine to its back-end: never sent to another origin.
bool is_auth_header(std::string_view name) {
  return name == "authorization" || name == "x-authorization" || name == "cookie" || name.starts_with("x-api-");
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---------------------------------------------------------------------------------------------
// The multi handle on the io_context.

// A socket curl waits on: one of ours (opened for curl, closed through curl's close callback), or
// a duplicate of a descriptor curl made itself.
//
// Write waits on one of our sockets go through a duplicate descriptor of their own. The reactor
// re-arms a descriptor's whole event set for every wait, so a socket that once waited for writing
// (its connect) would report "writable" again on every later read wait and wake a worker for
// nothing, once per request on a kept-alive connection.
struct SocketEntry {
  explicit SocketEntry(const asio::any_io_executor& ex) : socket(std::in_place, ex) {}
  SocketEntry(const asio::any_io_executor& ex, int duplicate, curl_socket_t curl_fd)
      : foreign(std::in_place, ex, duplicate), fd(curl_fd) {}

  std::optional<asio::ip::tcp::socket> socket;
  std::optional<asio::posix::stream_descriptor> writer;   // write waits of `socket`, made on demand
  std::optional<asio::posix::stream_descriptor> foreign;
  curl_socket_t fd = CURL_SOCKET_BAD;  // curl's number for it
  int want = 0;                        // CURL_POLL_*
  bool reading = false;
  bool writing = false;

  curl_socket_t curl_fd() { return socket ? socket->native_handle() : fd; }
  bool is_open() const { return socket ? socket->is_open() : foreign->is_open(); }
  void close(boost::system::error_code& ec) {
    if (socket) {
      if (writer) {
        boost::system::error_code ignored;
        writer->close(ignored);
      }
      socket->close(ec);
    } else {
      foreign->close(ec);
    }
  }
  // The descriptor was closed behind our back and its number is being reused. First the duplicate
  // that kept the old connection open goes (with it the old connection's last registration), then
  // Asio forgets the number without closing it.
  void forget() {
    boost::system::error_code ignored;
    if (writer) writer->close(ignored);
    writer.reset();
    if (socket && socket->is_open()) (void)socket->release(ignored);
  }
  bool open_writer() {
    int copy = ::fcntl(socket->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    writer.emplace(socket->get_executor());
    boost::system::error_code ec;
    writer->assign(copy, ec);
    if (ec) {
      ::close(copy);
      writer.reset();
      return false;
    }
    return true;
  }
  template <class Handler>
  void wait(bool read, Handler&& handler) {
    if (socket && read) {
      socket->async_wait(asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
    } else if (socket) {
      if (!writer && !open_writer()) {
        // No duplicate to be had: wait on the socket itself, as good as ever apart from the wake-ups.
        socket->async_wait(asio::ip::tcp::socket::wait_write, std::forward<Handler>(handler));
        return;
      }
      writer->async_wait(asio::posix::descriptor_base::wait_write, std::forward<Handler>(handler));
    } else {
      foreign->async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                          std::forward<Handler>(handler));
    }
  }
};

struct Hop;
class MultiState;

struct HopOutcome {
  CURLcode code = CURLE_OK;
  long verify_result = 0;
};

struct Hop {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  std::string url;
  std::string body;  // request body
  std::string proxy;
  Response response;
  std::size_t cap = 0;
  bool too_large = false;
  std::array<char, CURL_ERROR_SIZE> error{};
  std::optional<runtime::OneshotSender<HopOutcome>> done;
  MultiState* state = nullptr;  // outlives the transfer
  bool after_fetch = false;     // the repeat after a peer fetch: Fetch counts as Accept
  bool fetch_wanted = false;    // the verify hook asked for a peer fetch
  bool callback_failed = false; // a callback of ours could not do its part

  ~Hop() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

class MultiState : public std::enable_shared_from_this<MultiState> {
 public:
  MultiState(const asio::any_io_executor& ex, TransportSettings settings)
      : settings_(std::move(settings)), strand_(asio::make_strand(ex)), timer_(strand_) {
    multi_ = curl_multi_init();
    if (!multi_) fault("fail to create the HTTP client");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiState::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiState::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    // curl keeps one shared cache of idle connections; its size follows the per-host allowance.
    long cache = static_cast<long>(std::max<std::size_t>(settings_.idle_per_host * 16, 4));
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, cache);
  }

  ~MultiState() {
    for (auto& [easy, hop] : active_) curl_multi_remove_handle(multi_, easy);
    active_.clear();
    curl_multi_cleanup(multi_);
    sockets_.clear();
    foreign_.clear();
    if (store_) X509_STORE_free(store_);
  }

  const TransportSettings& settings() const noexcept { return settings_; }
  const asio::strand<asio::any_io_executor>& strand() const noexcept { return strand_; }

  // Runs one hop to its end; the outcome comes back through the hop's oneshot.
  void start(std::shared_ptr<Hop> hop) {
    asio::defer(strand_, [self = shared_from_this(), hop = std::move(hop)]() mutable {
      CURL* easy = hop->easy;
      self->active_.emplace(easy, hop);
      CURLMcode rc = curl_multi_add_handle(self->multi_, easy);
      if (rc != CURLM_OK) {
        self->active_.erase(easy);
        self->finish(*hop, HopOutcome{CURLE_FAILED_INIT, 0});
      }
      self->settle();
    });
  }

  // Takes an abandoned hop out of the multi handle (its waiter is gone).
  void abandon(std::shared_ptr<Hop> hop) {
    asio::dispatch(strand_, [self = shared_from_this(), hop = std::move(hop)] {
      auto it = self->active_.find(hop->easy);
      if (it == self->active_.end()) return;
      curl_multi_remove_handle(self->multi_, hop->easy);
      self->active_.erase(it);
      curl_easy_cleanup(hop->easy);
      hop->easy = nullptr;
      self->settle();
    });
  }

  // OpenSSL's verification store: the system's default paths plus the extra CA file; built once.
  X509_STORE* trust_store() {
    std::lock_guard lock(store_mutex_);
    if (!store_) store_ = new_trust_store(settings_.extra_ca_file);
    return store_;
  }

  // Every function below is called by curl or OpenSSL: no exception may unwind through their C
  // frames, so each catches at its boundary and fails its part of the transfer instead.

  // Called per new connection with the connection's own SSL_CTX; `userp` is the hop.
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) noexcept {
    try {
      auto* hop = static_cast<Hop*>(userp);
      MultiState* self = hop->state;
      auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
      X509_STORE* store = self->trust_store();
      if (!store) return CURLE_SSL_CACERT_BADFILE;
      SSL_CTX_set1_cert_store(ctx, store);
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
      if (self->settings_.verify_hook) SSL_CTX_set_cert_verify_callback(ctx, &MultiState::on_verify, hop);
      return CURLE_OK;
    } catch (...) {
      return CURLE_SSL_CERTPROBLEM;
    }
  }

  static curl_socket_t on_open_socket(void* userp, curlsocktype purpose, curl_sockaddr* address) noexcept {
    try {
      auto* self = static_cast<MultiState*>(userp);
      if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
      if (address->family != AF_INET && address->family != AF_INET6) return CURL_SOCKET_BAD;
      auto entry = std::make_shared<SocketEntry>(self->strand_);
      const int fd = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) return CURL_SOCKET_BAD;
      // curl closes a socket it gave up on while connecting (a connect time-out) without calling our
      // close callback, so the number can come back here while an entry still holds it. That entry
      // must let go of the number before the new socket is registered, and without closing it.
      if (auto stale = self->sockets_.find(fd); stale != self->sockets_.end()) {
        stale->second->forget();
        self->sockets_.erase(stale);
      }
      boost::system::error_code ec;
      entry->socket->assign(address->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
      if (ec) {
        ::close(fd);
        return CURL_SOCKET_BAD;
      }
      self->sockets_[fd] = std::move(entry);
      return fd;
    } catch (...) {
      return CURL_SOCKET_BAD;
    }
  }

  static int on_close_socket(void* userp, curl_socket_t fd) noexcept {
    auto* self = static_cast<MultiState*>(userp);
    auto it = self->sockets_.find(fd);
    if (it == self->sockets_.end()) return ::close(fd);
    boost::system::error_code ec;
    it->second->close(ec);
    self->sockets_.erase(it);
    return 0;
  }

 private:
  static int on_verify(X509_STORE_CTX* store_ctx, void* arg) noexcept {
    try {
      return verify(store_ctx, *static_cast<Hop*>(arg));
    } catch (...) {
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
  }

  static int verify(X509_STORE_CTX* store_ctx, Hop& hop) {
    MultiState* self = hop.state;
    PeerCertificates peer;
    auto der_of = [](X509* cert) {
      std::vector<std::uint8_t> out;
      int len = i2d_X509(cert, nullptr);
      if (len <= 0) return out;
      out.resize(static_cast<std::size_t>(len));
      unsigned char* p = out.data();
      i2d_X509(cert, &p);
      return out;
    };
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (leaf) peer.end_entity = der_of(leaf);
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store_ctx)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        if (c != leaf) peer.intermediates.push_back(der_of(c));
      }
    }
    if (auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()))) {
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) peer.server_name = name;
    }
    PeerVerdict verdict = PeerVerdict::Accept;
    try {
      verdict = self->settings_.verify_hook(peer);
    } catch (...) {
      verdict = PeerVerdict::Reject;
    }
    if (verdict == PeerVerdict::Fetch) {
      if (hop.after_fetch || !self->settings_.peer_fetch) {
        verdict = PeerVerdict::Accept;  // nothing more to learn: the trust store decides
      } else {
        hop.fetch_wanted = true;
        verdict = PeerVerdict::Reject;
      }
    }
    if (verdict == PeerVerdict::Reject) {
      X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
      return 0;
    }
    return X509_verify_cert(store_ctx);
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
    try {
      return watch_socket(static_cast<MultiState*>(userp), fd, what);
    } catch (...) {
      return -1;  // curl fails the transfers of this socket
    }
  }

  static int watch_socket(MultiState* self, curl_socket_t fd, int what) {
    auto it = self->sockets_.find(fd);
    if (it != self->sockets_.end()) {
      auto& entry = it->second;
      entry->want = what == CURL_POLL_REMOVE ? 0 : what;
      self->arm(entry);
      return 0;
    }
    // A socket curl made itself (the resolver thread's wake-up pair): watched through a duplicate
    // descriptor of ours, so closing either side never leaves a stale registration behind.
    auto foreign = self->foreign_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (foreign != self->foreign_.end()) {
        foreign->second->want = 0;
        boost::system::error_code ec;
        foreign->second->close(ec);
        self->foreign_.erase(foreign);
      }
      return 0;
    }
    if (foreign == self->foreign_.end()) {
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return 0;
      auto entry = std::make_shared<SocketEntry>(self->strand_, copy, fd);
      foreign = self->foreign_.emplace(fd, std::move(entry)).first;
    }
    foreign->second->want = what;
    self->arm(foreign->second);
    return 0;
  }

  // curl's timer. Its deadline moves with nearly every step of a transfer (the time limit is set
  // again each time), and moving an Asio timer cancels its wait, which costs a completion round
  // through the executor each time. So the wait is moved only when curl wants to be called earlier
  // than it would fire; a wait that fires early finds the later deadline and waits again, and one
  // that is no longer needed finds none and does nothing. "Now" is not a wait at all: it is run as
  // soon as the call into curl that asked for it returns (see `run_due_now`).
  static int on_timer(CURLM*, long timeout_ms, void* userp) noexcept {
    try {
      return set_timer(static_cast<MultiState*>(userp), timeout_ms);
    } catch (...) {
      return -1;
    }
  }

  static int set_timer(MultiState* self, long timeout_ms) {
    if (timeout_ms < 0) {
      self->due_now_ = false;
      self->due_.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      self->due_now_ = true;
      self->due_.reset();
      return 0;
    }
    self->due_now_ = false;
    self->due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!self->timer_armed_ || self->timer_.expiry() > *self->due_) self->arm_timer(*self->due_);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point at) {
    timer_.expires_at(at);
    timer_armed_ = true;
    timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this(), generation = ++timer_generation_](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || generation != self->timer_generation_) return;  // a newer wait took over
      self->timer_armed_ = false;
      if (ec || !self->due_) return;
      if (std::chrono::steady_clock::now() < *self->due_) {
        self->arm_timer(*self->due_);
        return;
      }
      self->due_.reset();
      self->action(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  // Runs the timeout action that curl asked for "now" from inside a call of ours, on the strand.
  // A few rounds inline at most; a curl that keeps asking gets a post, so other work on the
  // executor is not held up behind one client.
  void run_due_now() {
    for (int round = 0; due_now_; ++round) {
      due_now_ = false;
      if (round == 4) {
        asio::defer(strand_, [weak = weak_from_this()] {
          if (auto s = weak.lock()) s->action(CURL_SOCKET_TIMEOUT, 0);
        });
        return;
      }
      socket_action(CURL_SOCKET_TIMEOUT, 0);
    }
  }

  // After each entry into curl: the immediate timeouts it asked for, and no wait left behind
  // when the client has nothing more to do.
  void settle() {
    run_due_now();
    if (!due_ && !due_now_ && timer_armed_ && active_.empty()) {
      timer_armed_ = false;
      ++timer_generation_;
      timer_.cancel();
    }
  }

  void arm(const std::shared_ptr<SocketEntry>& entry) {
    std::weak_ptr<SocketEntry> weak_entry = entry;
    if ((entry->want & CURL_POLL_IN) && !entry->reading) {
      entry->reading = true;
      entry->wait(true, asio::bind_executor(strand_, [weak = weak_from_this(), weak_entry](const boost::system::error_code& ec) {
        on_ready(weak, weak_entry, ec, CURL_CSELECT_IN);
      }));
    }
    if ((entry->want & CURL_POLL_OUT) && !entry->writing) {
      entry->writing = true;
      entry->wait(false, asio::bind_executor(strand_, [weak = weak_from_this(), weak_entry](const boost::system::error_code& ec) {
        on_ready(weak, weak_entry, ec, CURL_CSELECT_OUT);
      }));
    }
  }

  static void on_ready(const std::weak_ptr<MultiState>& weak, const std::weak_ptr<SocketEntry>& weak_entry,
                       const boost::system::error_code& ec, int direction) {
    auto entry = weak_entry.lock();
    if (!entry) return;
    (direction == CURL_CSELECT_IN ? entry->reading : entry->writing) = false;
    if (ec == asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self) return;
    int want_bit = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(entry->want & want_bit)) return;  // curl no longer waits for this direction
    self->action(entry->curl_fd(), ec ? (direction | CURL_CSELECT_ERR) : direction);
    // Still open and still wanted: wait again (the socket callback may have armed it already).
    if (entry->is_open()) self->arm(entry);
  }

  void action(curl_socket_t fd, int mask) {
    socket_action(fd, mask);
    settle();
  }

  void socket_action(curl_socket_t fd, int mask) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, mask, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active_.find(easy);
      curl_multi_remove_handle(multi_, easy);
      if (it == active_.end()) continue;
      std::shared_ptr<Hop> hop = std::move(it->second);
      active_.erase(it);
      long verify = 0;
      curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      finish(*hop, HopOutcome{code, verify});
    }
  }

  void finish(Hop& hop, HopOutcome outcome) {
    // The easy handle ends here, on the strand, so nothing of curl runs off it.
    if (hop.easy) {
      curl_easy_cleanup(hop.easy);
      hop.easy = nullptr;
    }
    if (hop.done) {
      (void)hop.done->send(outcome);
      hop.done.reset();
    }
  }

  TransportSettings settings_;
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // curl's timeout, when it has one
  bool due_now_ = false;                                     // curl asked for its timeout at once
  bool timer_armed_ = false;                                 // a wait on `timer_` is pending
  std::uint64_t timer_generation_ = 0;                       // of the latest wait
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> foreign_;
  std::unordered_map<CURL*, std::shared_ptr<Hop>> active_;
  std::mutex store_mutex_;
  X509_STORE* store_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// One hop: easy handle set-up and the outcome.

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userp) noexcept {
  auto* hop = static_cast<Hop*>(userp);
  std::size_t n = size * count;
  if (hop->response.body.size() + n > hop->cap) {
    hop->too_large = true;
    return 0;  // aborts the transfer
  }
  try {
    hop->response.body.append(data, n);
  } catch (...) {
    hop->callback_failed = true;
    return 0;
  }
  return n;
}

std::size_t read_header(Hop* hop, char* data, std::size_t n);

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userp) noexcept {
  auto* hop = static_cast<Hop*>(userp);
  try {
    return read_header(hop, data, size * count);
  } catch (...) {
    hop->callback_failed = true;
    return 0;  // aborts the transfer
  }
}

std::size_t read_header(Hop* hop, char* data, std::size_t n) {
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx answer): start over.
    hop->response.headers.clear();
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    rest = trim(rest);
    std::size_t sp = rest.find(' ');
    std::string_view code = rest.substr(0, sp);
    hop->response.status = static_cast<std::uint16_t>(std::strtoul(std::string(code).c_str(), nullptr, 10));
    hop->response.reason = sp == std::string_view::npos ? std::string() : std::string(trim(rest.substr(sp + 1)));
    return n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  hop->response.headers.emplace_back(util::text::ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

TransportFailure failure_of(const HopUrl& url, const Hop& hop, const HopOutcome& outcome) {
  const char* detail = hop.error[0] != '\0' ? hop.error.data() : curl_easy_strerror(outcome.code);
  auto text = [&](std::string_view what) {
    return fmt::format("error sending request for url ({}): {}", url.without_query(), what);
  };
  switch (outcome.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {FailureKind::Timeout, text("operation timed out")};
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
      if (hop.too_large || outcome.code == CURLE_FILESIZE_EXCEEDED)
        return {FailureKind::BodyTooLarge, text(fmt::format("response body larger than {} bytes", hop.cap))};
      if (hop.callback_failed) return {FailureKind::Other, text("out of memory reading the response")};
      return {FailureKind::Other, text(detail)};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return {FailureKind::Connect, text(fmt::format("error trying to connect: {}", detail))};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: {
      long v = outcome.verify_result;
      bool unknown_issuer = v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || v == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                            v == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || v == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                            v == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE;
      if (unknown_issuer) return {FailureKind::UnknownIssuer, text(fmt::format("invalid peer certificate: UnknownIssuer ({})", detail))};
      if (outcome.code == CURLE_PEER_FAILED_VERIFICATION || v != X509_V_OK)
        return {FailureKind::Certificate, text(fmt::format("invalid peer certificate: {}", detail))};
      return {FailureKind::Connect, text(fmt::format("error trying to connect: {}", detail))};
    }
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return {FailureKind::ConnectionClosed, text(fmt::format("connection closed before message completed: {}", detail))};
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return {FailureKind::InvalidRequest, text(detail)};
    default:
      return {FailureKind::Other, text(detail)};
  }
}

class CurlTransport final : public TransportClient {
 public:
  CurlTransport(const asio::any_io_executor& ex, TransportSettings settings)
      : state_(std::make_shared<MultiState>(ex, std::move(settings))) {}

  const TransportSettings& settings() const noexcept override { return state_->settings(); }

  Task<std::expected<Response, TransportFailure>> execute(Request request) override {
    auto state = state_;
    const TransportSettings& settings = state->settings();
    auto parsed = parse_hop_url(request.url);
    if (!parsed) co_return std::unexpected(TransportFailure{FailureKind::InvalidRequest, fmt::format("builder error: {}", parsed.error())});
    HopUrl url = std::move(*parsed);
    const std::string first_origin = url.origin();

    std::chrono::nanoseconds limit = request.timeout && request.timeout->count() > 0 ? *request.timeout : settings.total_timeout;
    Deadline deadline;
    if (limit.count() > 0) deadline.at = std::chrono::steady_clock::now() + limit;

    for (int redirects = 0;; ++redirects) {
      if (url.scheme != "http" && url.scheme != "https")
        co_return std::unexpected(TransportFailure{FailureKind::InvalidRequest,
                                                   fmt::format("error sending request for url ({}): unsupported scheme", url.without_query())});
      auto outcome = co_await hop(state, request, url, deadline);
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      Response response = std::move(*outcome);
      const std::string* location = response.header("location");
      if (!is_redirect(response.status) || location == nullptr || settings.max_redirects <= 0) co_return response;
      if (redirects >= settings.max_redirects)
        co_return std::unexpected(TransportFailure{FailureKind::Redirect, fmt::format("error following redirect for url ({}): too many redirects", url.without_query())});
      auto next = parse_hop_url(*location, &url.text);
      if (!next || (next->scheme != "http" && next->scheme != "https"))
        co_return std::unexpected(TransportFailure{FailureKind::Redirect, fmt::format("error following redirect for url ({}): unusable location", url.without_query())});
      // 301/302 turn a POST into a GET and 303 turns everything but HEAD into a GET (without the
      // body); 307/308 repeat the request as it was.
      bool to_get = response.status == 303 || ((response.status == 301 || response.status == 302) && request.method == Method::Post);
      if (to_get) {
        request.method = Method::Get;
        request.body.reset();
        request.headers.erase_if([](std::string_view n) {
          return n == "content-type" || n == "content-length" || n == "content-encoding" || n == "transfer-encoding";
        });
      }
      if (next->origin() != first_origin) request.headers.erase_if(is_auth_header);
      LOG_DEBUG(log_target, "redirect {} -> {}", url.without_query(), next->without_query());
      url = std::move(*next);
    }
  }

 private:
  // The request's one deadline (real time): every stage of every hop ends before it.
  struct Deadline {
    std::optional<std::chrono::steady_clock::time_point> at;
    std::chrono::nanoseconds left() const { return *at - std::chrono::steady_clock::now(); }
    bool passed() const { return at && left().count() <= 0; }
  };

  static TransportFailure timed_out(const HopUrl& url) {
    return {FailureKind::Timeout, fmt::format("error sending request for url ({}): operation timed out", url.without_query())};
  }

  // A stage before a transfer, bounded by what is left of the deadline on the engine clock (the
  // stages wait on it); nothing when the deadline came first.
  template <class T>
  static Task<std::optional<T>> within(Deadline deadline, Task<T> stage) {
    if (!deadline.at) {
      T value = co_await std::move(stage);
      co_return std::optional<T>(std::move(value));
    }
    if (deadline.passed()) co_return std::nullopt;
    auto left = deadline.left();
    std::optional<T> value = co_await runtime::timeout(left, std::move(stage));
    co_return value;
  }

  static Task<bool> completed(Task<void> stage) {
    co_await std::move(stage);
    co_return true;
  }

  // One hop: its name resolution, then its transfer, repeated once after a peer fetch.
  static Task<std::expected<Response, TransportFailure>> hop(std::shared_ptr<MultiState> state, const Request& request,
                                                            const HopUrl& url, Deadline deadline) {
    const TransportSettings& settings = state->settings();
    // Name resolution of this hop through the engine's resolver.
    std::optional<std::string> resolve_entry;
    if (settings.resolver && !is_ip_literal(url.host)) {
      auto lookup = settings.resolver(url.host);
      std::optional<ResolveResult> resolved = co_await within(deadline, std::move(lookup));
      if (!resolved) co_return std::unexpected(timed_out(url));
      ResolveResult addresses = std::move(*resolved);
      if (!addresses || addresses->empty()) {
        std::string why = addresses ? std::string("no address") : addresses.error();
        co_return std::unexpected(TransportFailure{FailureKind::Connect,
                                                   fmt::format("error sending request for url ({}): error trying to connect: dns error: {}", url.without_query(), why)});
      }
      std::string entry = fmt::format("{}:{}:", url.host, url.port);
      for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::string& a = (*addresses)[i];
        if (i) entry += ',';
        entry += a.find(':') != std::string::npos && !a.starts_with('[') ? "[" + a + "]" : a;
      }
      resolve_entry = std::move(entry);
    }

    std::optional<std::string> proxy = settings.proxy;
    if (!proxy && settings.proxy_hook) {
      if (auto route = settings.proxy_hook(url.text)) proxy = route->url;
    }

    for (bool after_fetch = false;; after_fetch = true) {
      if (deadline.passed()) co_return std::unexpected(timed_out(url));
      std::chrono::milliseconds timeout{0};
      if (deadline.at) timeout = std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline.left()), std::chrono::milliseconds(1));
      auto h = std::make_shared<Hop>();
      h->url = url.text;
      h->cap = settings.max_body_bytes;
      h->state = state.get();
      h->after_fetch = after_fetch;
      if (resolve_entry) h->resolve = curl_slist_append(nullptr, resolve_entry->c_str());
      h->proxy = proxy.value_or(std::string());
      auto outcome = co_await transfer(state, request, url, h, timeout);
      if (!h->fetch_wanted || after_fetch) co_return outcome;
      // The verify hook must learn something about this host first; then the transfer once more.
      auto fetch = completed(settings.peer_fetch(url.host));
      std::optional<bool> fetched = co_await within(deadline, std::move(fetch));
      if (!fetched) co_return std::unexpected(timed_out(url));
    }
  }

  static Task<std::expected<Response, TransportFailure>> transfer(std::shared_ptr<MultiState> state, const Request& request,
                                                                 const HopUrl& url, std::shared_ptr<Hop> h,
                                                                 std::chrono::milliseconds timeout) {
    const TransportSettings& settings = state->settings();

    CURL* e = curl_easy_init();
    if (!e) co_return std::unexpected(TransportFailure{FailureKind::Other, "fail to create a transfer"});
    h->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, h->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &MultiState::on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, h.get());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &MultiState::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, state.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &MultiState::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, state.get());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, br, deflate");
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(h->cap));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, h.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->error.data());
    curl_easy_setopt(e, CURLOPT_PROXY, h->proxy.c_str());
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
    if (settings.idle_per_host == 0) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (h->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, h->resolve);

    switch (request.method) {
      case Method::Get:
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Post:
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        break;
      case Method::Put:
      case Method::Delete:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_text(request.method)).c_str());
        break;
    }
    if (request.method != Method::Get && (request.body || request.method != Method::Delete)) {
      h->body = request.body.value_or(std::string());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, h->body.c_str());
    }

    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      // Names and values were checked when they entered the map; a line break never gets here.
      if (!is_valid_header_name(name) || !is_valid_header_value(value)) continue;
      if (name == "content-type") has_content_type = true;
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      h->headers = curl_slist_append(h->headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip, and no form content type that the caller did not ask for.
    h->headers = curl_slist_append(h->headers, "Expect:");
    if (!has_content_type) h->headers = curl_slist_append(h->headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers);
    curl_easy_setopt(e, CURLOPT_PRIVATE, h.get());

    runtime::Oneshot<HopOutcome> channel;
    h->done.emplace(std::move(channel.sender));
    struct Abandon {
      std::shared_ptr<MultiState> state;
      std::shared_ptr<Hop> hop;
      bool finished = false;
      ~Abandon() {
        if (!finished && state && hop) state->abandon(std::move(hop));
      }
    } guard{state, h};
    state->start(h);
    std::optional<HopOutcome> outcome = co_await channel.receiver.receive();
    guard.finished = true;
    if (!outcome) co_return std::unexpected(TransportFailure{FailureKind::Other, "transfer abandoned"});
    if (outcome->code != CURLE_OK) co_return std::unexpected(failure_of(url, *h, *outcome));
    h->response.url = url.text;
    co_return std::move(h->response);
  }

  std::shared_ptr<MultiState> state_;
};

std::mutex hooks_mutex;
TransportHooks& installed_hooks() {
  static TransportHooks hooks;
  return hooks;
}

// An explicit proxy must be an http or https URL ("host:port" alone means http).
std::string checked_proxy(const std::string& text) {
  auto parsed = parse_hop_url(text);
  if (!parsed || text.find("://") == std::string::npos) parsed = parse_hop_url("http://" + text);
  if (!parsed) fault(fmt::format("invalid proxy url: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") fault("proxy scheme must be http or https");
  return parsed->text;
}

}  // namespace

TransportClientPtr TransportBuilder::build() const { return build(runtime::engine_executor()); }

TransportClientPtr TransportBuilder::build(const asio::any_io_executor& executor) const {
  ensure_curl_global();
  TransportSettings settings = settings_;
  if (settings.proxy) settings.proxy = checked_proxy(*settings.proxy);
  return std::make_shared<CurlTransport>(executor, std::move(settings));
}

void install_transport_hooks(TransportHooks hooks) {
  std::lock_guard lock(hooks_mutex);
  installed_hooks() = std::move(hooks);
}

TransportBuilder build_api_client(const ClientTlsOptions& options) {
  TransportHooks hooks;
  {
    std::lock_guard lock(hooks_mutex);
    hooks = installed_hooks();
  }
  TransportSettings settings;
  settings.total_timeout = std::chrono::seconds(15);
  settings.idle_per_host = 2;
  settings.idle_timeout = std::chrono::seconds(90);
  settings.max_redirects = 10;
  if (options.proxy) settings.proxy = options.proxy;
  else if (hooks.make_proxy_hook) settings.proxy_hook = hooks.make_proxy_hook(options);
  if (hooks.make_resolver) settings.resolver = hooks.make_resolver();
  if (!options.pins.empty() && hooks.make_verify_hook) {
    PeerCheck check = hooks.make_verify_hook(options);
    settings.verify_hook = std::move(check.verify_hook);
    settings.peer_fetch = std::move(check.peer_fetch);
  }
  return TransportBuilder(std::move(settings));
}

TransportClientPtr default_transport_client() {
  static TransportClientPtr client = build_api_client(ClientTlsOptions{}).build();
  return client;
}

}  // namespace engine::helper::tls
