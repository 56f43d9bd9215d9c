#include "engine/helper/tls/multi_impl.h"

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "engine/helper/tls/hop_impl.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/helper/tls/trust.h"
#include "engine/runtime/fault.h"

namespace engine::helper::tls {

namespace asio = boost::asio;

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

namespace {

// The executor of the io_context that `ex` runs on (every client runs on one: the engine runtime or
// a JavaScript environment's loop context).
asio::io_context::executor_type io_executor(const asio::any_io_executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return *io;
  using Tracked = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(), asio::execution::outstanding_work.tracked));
  if (const auto* io = ex.target<Tracked>()) return io->context().get_executor();
  fault("the HTTP client runs on an io_context's executor");
}

// The "host:port" a CURLOPT_RESOLVE entry "host:port:addresses" is for.
std::string_view resolve_key(std::string_view entry) noexcept { return entry.substr(0, entry.find(':', entry.find(':') + 1)); }

}  // namespace

// The sockets and the timer are made on the strand's own executor, their handlers bound to the
// strand: a socket made on the strand itself would copy the strand into a new type-erased executor
// (an allocation) for every wait.
MultiState::MultiState(const asio::any_io_executor& ex, TransportSettings settings)
    : settings_(std::move(settings)), strand_(io_executor(ex)), timer_(strand_.get_inner_executor()) {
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

MultiState::~MultiState() {
  for (auto& hop : active_) curl_multi_remove_handle(multi_, hop->easy);
  active_.clear();
  idle_easy_.clear();
  curl_multi_cleanup(multi_);
  sockets_.clear();
  foreign_.clear();
  if (store_) X509_STORE_free(store_);
}

// Runs one hop to its end; the outcome comes back through the hop's oneshot. The request's task
// calls this on a runtime worker: `dispatch` adds the hop right there when the strand is free, so
// the transfer starts without a hand-off to another thread, and queues it behind the strand's
// work otherwise. On the strand inside one of our calls into curl (a waiter that `finish` resumed
// in place), the hop waits until that call has returned: curl is never entered twice at once.
void MultiState::start(std::shared_ptr<Hop> hop) {
  auto add = [self = shared_from_this(), hop = std::move(hop)] { self->add(hop); };
  // `in_curl_` belongs to the strand: read only there.
  if (strand_.running_in_this_thread() && in_curl_ > 0) {
    asio::defer(strand_, std::move(add));
    return;
  }
  asio::dispatch(strand_, std::move(add));
}

void MultiState::add(const std::shared_ptr<Hop>& hop) {
  MC_STAGE(transfer_start);
  CURL* easy = hop->easy;
  hand_resolve(*hop);
  hop->active_at = active_.size();
  active_.push_back(hop);
  CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) {
    take_active(*hop);
    forget_resolve(*hop);
    finish(*hop, HopOutcome{CURLE_FAILED_INIT, 0});
  }
  settle();
}

// The resolver's addresses reach curl as a CURLOPT_RESOLVE list. curl loads such a list into the
// multi handle's name cache when the transfer starts (in the call into curl that follows the add),
// as entries that never expire, and then forgets the list; a later transfer of any handle finds the
// entry there. So the list goes to curl only when the host's addresses differ from the ones handed
// over last: parsing it and replacing the cache's entry would otherwise be work on every transfer.
void MultiState::hand_resolve(Hop& hop) {
  if (hop.resolve.empty()) return;
  const std::string_view entry = hop.resolve;
  const std::string_view host_port = resolve_key(entry);
  auto known = resolved_.find(host_port);
  if (known != resolved_.end() && known->second == entry) return;
  hop.resolve_list = curl_slist_append(nullptr, hop.resolve.c_str());
  if (!hop.resolve_list || curl_easy_setopt(hop.easy, CURLOPT_RESOLVE, hop.resolve_list) != CURLE_OK) {
    if (known != resolved_.end()) resolved_.erase(known);
    return;
  }
  if (known != resolved_.end()) known->second.assign(entry);
  else resolved_.emplace(host_port, entry);
}

// A hop that handed its list over and sent nothing may have ended before curl loaded it (taken out
// of the multi handle right after the add): the next transfer to the host hands it over again.
void MultiState::forget_resolve(const Hop& hop) {
  if (!hop.resolve_list || hop.sends > 0) return;
  const std::string_view entry = hop.resolve;
  auto known = resolved_.find(resolve_key(entry));
  if (known != resolved_.end() && known->second == entry) resolved_.erase(known);
}

bool MultiState::is_active(const Hop& hop) const noexcept {
  return hop.active_at < active_.size() && active_[hop.active_at].get() == &hop;
}

std::shared_ptr<Hop> MultiState::take_active(Hop& hop) {
  const std::size_t at = hop.active_at;
  std::shared_ptr<Hop> taken = std::move(active_[at]);
  if (at + 1 != active_.size()) {
    active_[at] = std::move(active_.back());
    active_[at]->active_at = at;
  }
  active_.pop_back();
  return taken;
}

// Takes an abandoned hop out of the multi handle (its waiter is gone).
void MultiState::abandon(std::shared_ptr<Hop> hop) {
  asio::dispatch(strand_, [self = shared_from_this(), hop = std::move(hop)] {
    if (!self->is_active(*hop)) return;
    curl_multi_remove_handle(self->multi_, hop->easy);
    self->take_active(*hop);
    self->forget_resolve(*hop);
    hop->handle.reset();
    hop->easy = nullptr;
    self->settle();
  });
}

// OpenSSL's verification store: the system's default paths plus the extra CA file; taken once, from
// the store every transport with the same trust shares.
X509_STORE* MultiState::trust_store() {
  std::lock_guard lock(store_mutex_);
  if (!store_) store_ = shared_trust_store(settings_.extra_ca_file);
  return store_;
}

namespace {
// Idle handles a client keeps: enough for the requests a client usually has in flight at once.
constexpr std::size_t idle_easy_kept = 32;
}  // namespace

std::unique_ptr<EasyHandle> MultiState::take_easy() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_easy_.empty()) {
      std::unique_ptr<EasyHandle> handle = std::move(idle_easy_.back());
      idle_easy_.pop_back();
      return handle;
    }
  }
  auto handle = std::make_unique<EasyHandle>(nullptr);
  handle->easy = curl_easy_init();
  if (!handle->easy) return nullptr;
  set_fixed_options(*this, handle->easy);
  return handle;
}

void MultiState::give_back_easy(std::unique_ptr<EasyHandle> handle) {
  CURL* easy = handle->easy;
  // Nothing of the finished hop stays reachable from the handle: its resolve list, its body and its
  // error buffer go with the hop. (The header list is the handle's own, kept for its next transfer.)
  curl_easy_setopt(easy, CURLOPT_RESOLVE, static_cast<curl_slist*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_easy_.size() < idle_easy_kept) {
      idle_easy_.push_back(std::move(handle));
      return;
    }
  }
}

// Every function below is called by curl or OpenSSL: no exception may unwind through their C
// frames, so each catches at its boundary and fails its part of the transfer instead.

// Called per new connection with the connection's own SSL_CTX; `userp` is the hop.
CURLcode MultiState::on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) noexcept {
  try {
    auto* hop = static_cast<Hop*>(userp);
    MultiState* self = hop->state;
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = self->trust_store();
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ctx, store);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A kept-alive connection keeps its record buffers between requests instead of freeing and
    // allocating them again (two large allocations a request).
    SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    if (self->settings_.verify_hook) SSL_CTX_set_cert_verify_callback(ctx, &MultiState::on_verify, hop);
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;
  }
}

curl_socket_t MultiState::on_open_socket(void* userp, curlsocktype purpose, curl_sockaddr* address) noexcept {
  try {
    auto* self = static_cast<MultiState*>(userp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (address->family != AF_INET && address->family != AF_INET6) return CURL_SOCKET_BAD;
    auto entry = std::make_shared<SocketEntry>(self->strand_.get_inner_executor());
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

int MultiState::on_close_socket(void* userp, curl_socket_t fd) noexcept {
  auto* self = static_cast<MultiState*>(userp);
  auto it = self->sockets_.find(fd);
  if (it == self->sockets_.end()) return ::close(fd);
  boost::system::error_code ec;
  it->second->close(ec);
  self->sockets_.erase(it);
  return 0;
}

int MultiState::on_verify(X509_STORE_CTX* store_ctx, void* arg) noexcept {
  try {
    return verify(store_ctx, *static_cast<Hop*>(arg));
  } catch (...) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
}

int MultiState::verify(X509_STORE_CTX* store_ctx, Hop& hop) {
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

int MultiState::on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) noexcept {
  try {
    return watch_socket(static_cast<MultiState*>(userp), fd, what);
  } catch (...) {
    return -1;  // curl fails the transfers of this socket
  }
}

int MultiState::watch_socket(MultiState* self, curl_socket_t fd, int what) {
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
    auto entry = std::make_shared<SocketEntry>(self->strand_.get_inner_executor(), copy, fd);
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
int MultiState::on_timer(CURLM*, long timeout_ms, void* userp) noexcept {
  try {
    return set_timer(static_cast<MultiState*>(userp), timeout_ms);
  } catch (...) {
    return -1;
  }
}

int MultiState::set_timer(MultiState* self, long timeout_ms) {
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

void MultiState::arm_timer(std::chrono::steady_clock::time_point at) {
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
void MultiState::run_due_now() {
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

// After each entry into curl: the immediate timeouts it asked for. A wait left pending when curl
// no longer needs its timer (the client went idle) is not cancelled: a cancel costs a completion
// round through the executor, once per request on a kept-alive connection, while the stale wait
// fires once at its old deadline, finds no timeout due and ends (or finds the next request's
// later deadline and waits on for it).
void MultiState::settle() { run_due_now(); }

void MultiState::arm(const std::shared_ptr<SocketEntry>& entry) {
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

void MultiState::on_ready(const std::weak_ptr<MultiState>& weak, const std::weak_ptr<SocketEntry>& weak_entry,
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

void MultiState::action(curl_socket_t fd, int mask) {
  socket_action(fd, mask);
  settle();
}

void MultiState::socket_action(curl_socket_t fd, int mask) {
  struct InCurl {
    int& depth;
    explicit InCurl(int& d) : depth(++d) {}
    ~InCurl() { --depth; }
  } in_curl(in_curl_);
  int running = 0;
  curl_multi_socket_action(multi_, fd, mask, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    // Every handle in the multi handle is an active hop's, which it names as its private pointer.
    void* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    curl_multi_remove_handle(multi_, easy);
    if (!owner || !is_active(*static_cast<Hop*>(owner))) continue;
    std::shared_ptr<Hop> hop = take_active(*static_cast<Hop*>(owner));
    forget_resolve(*hop);
    long verify = 0;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    finish(*hop, HopOutcome{code, verify});
  }
}

void MultiState::finish(Hop& hop, HopOutcome outcome) {
  // The transfer's use of its easy handle ends here, on the strand, so nothing of curl runs off it.
  // A handle whose transfer failed is not kept: whatever state the failure left in it goes too.
  if (hop.handle) {
    if (outcome.code == CURLE_OK) give_back_easy(std::move(hop.handle));
    else hop.handle.reset();
    hop.easy = nullptr;
  }
  if (hop.done) {
    MC_STAGE(transfer_end);
    (void)hop.done->send(outcome);
    hop.done.reset();
  }
}

}  // namespace engine::helper::tls
