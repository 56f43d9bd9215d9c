/*
 * Runs an HTTP forward proxy on blocking sockets, with one accepting thread and one worker thread
 * per connection. A worker reads a single request head, records it, checks the authorization,
 * connects to the target and then copies raw bytes until either side ends, so later requests on
 * the same connection are neither parsed nor recorded. One mutex guards the recorded requests, the
 * required authorization, the worker list and the list of open descriptors. Shutting down relies
 * on a fixed order: acceptor first, then the sockets, then the workers.
 */
#include "testing/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mc::testing {

// The threads hold plain pointers to this object, so it must outlive them; `stop()` joins them all
// before it can be destroyed.
struct ConnectProxy::Impl {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ProxyRequest> requests;
  std::optional<std::string> required_auth;
  std::vector<std::thread> workers;
  // Descriptors that workers are still using. A worker closes one only after taking it off this
  // list, so `stop()` never touches a number the system may already have given to another socket.
  std::vector<int> open_fds;

  void track(int fd) {
    std::lock_guard lock(mutex);
    open_fds.push_back(fd);
  }
  void untrack_close(int fd) {
    {
      std::lock_guard lock(mutex);
      auto it = std::find(open_fds.begin(), open_fds.end(), fd);
      if (it == open_fds.end()) return;  // already shut down by stop()
      open_fds.erase(it);
    }
    ::close(fd);
  }

  // `send` may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
  // error return instead of a SIGPIPE that would end the test process.
  static bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The name is compared as text and never resolved; both accepted spellings connect to the IPv4
  // loopback address. Gives -1 on refusal or failure, else a descriptor the caller must track and
  // close.
  static int connect_to(const std::string& host, std::uint16_t port) {
    if (host != "127.0.0.1" && host != "localhost") return -1;  // loopback only
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Copies bytes both ways until one side closes.
  void pipe(int a, int b) {
    char buf[16384];
    while (!stopping) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      // The 100 ms limit lets the loop look at `stopping` again while both sides are silent.
      int r = ::poll(fds, 2, 100);
      if (r < 0) return;
      for (int i = 0; i < 2; ++i) {
        // Hang-up and error count as readable, so that `recv` below reports the end and the loop
        // finishes instead of spinning.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!send_all(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)))) return;
      }
    }
  }

  // Splits at the last colon: "localhost:8080" gives "localhost" and 8080. A missing colon, a port
  // that is no number and one outside 1 to 65535 all give nothing; `std::stoi` reports bad or too
  // large numbers by throwing.
  static std::optional<std::pair<std::string, std::uint16_t>> host_port(std::string_view authority) {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    try {
      int port = std::stoi(std::string(authority.substr(colon + 1)));
      if (port <= 0 || port > 65535) return std::nullopt;
      return std::make_pair(std::string(authority.substr(0, colon)), static_cast<std::uint16_t>(port));
    } catch (...) {
      return std::nullopt;
    }
  }

  void serve(int client) {
    std::string head;
    char buf[4096];
    // The size is tested before each read, so an endless head is given up soon after 64 KiB.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        untrack_close(client);
        return;
      }
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      untrack_close(client);
      return;
    }
    // Bytes read past the head, such as the start of a body or early tunnel data, must be passed
    // upstream later, since `pipe()` will not see them again.
    std::string rest = head.substr(end + 4);
    // Keeps the line break of the last header, so each line in the loop below ends in one and
    // `find` succeeds for it.
    head.resize(end + 2);
    ProxyRequest req;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t sp1 = first.find(' ');
    std::size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string forwarded_head = first + "\r\n";
    for (std::size_t pos = line_end + 2; pos < head.size();) {
      std::size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // The proxy's own headers are left out of the forwarded head; the credentials are kept only
      // in the record.
      if (name == "proxy-authorization") {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.proxy_authorization = value;
        continue;
      }
      if (name == "proxy-connection") continue;
      forwarded_head += line + "\r\n";
    }
    std::optional<std::string> required;
    {
      std::lock_guard lock(mutex);
      // Recorded before the authorization check, so requests answered with 407 or 502 are counted
      // as well.
      requests.push_back(req);
      required = required_auth;
      changed.notify_all();
    }
    // A missing header is an empty optional and so differs from every required value, even an
    // empty string.
    if (required && req.proxy_authorization != required) {
      send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                       "Content-Length: 0\r\nConnection: close\r\n\r\n");
      untrack_close(client);
      return;
    }
    int upstream = -1;
    if (req.method == "CONNECT") {
      if (auto hp = host_port(req.target)) upstream = connect_to(hp->first, hp->second);
      if (upstream < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        untrack_close(client);
        return;
      }
      track(upstream);
      send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
      if (!rest.empty()) send_all(upstream, rest);
    } else {
      // A plain request with an absolute URL: forward it with an origin-form target.
      std::string_view target = req.target;
      std::size_t scheme_end = target.find("://");
      std::string_view after = scheme_end == std::string_view::npos ? target : target.substr(scheme_end + 3);
      std::size_t slash = after.find('/');
      std::string_view authority = after.substr(0, slash);
      std::string path = slash == std::string_view::npos ? "/" : std::string(after.substr(slash));
      auto hp = host_port(authority);
      // Without a usable port the whole authority becomes the host, on port 80. "localhost" then
      // works, while "localhost:abc" is not a loopback name and ends in the 502 below.
      if (!hp) hp = std::make_pair(std::string(authority), std::uint16_t{80});
      upstream = connect_to(hp->first, hp->second);
      if (upstream < 0) {
        send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        untrack_close(client);
        return;
      }
      track(upstream);
      std::string line = req.method + " " + path + forwarded_head.substr(forwarded_head.find(" HTTP/"));
      send_all(upstream, line + "\r\n" + rest);
    }
    pipe(client, upstream);
    untrack_close(upstream);
    untrack_close(client);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      // Waking every 50 ms lets the thread notice `stopping` without a connection coming in.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listener, nullptr, nullptr);
      if (client < 0) continue;
      track(client);
      std::lock_guard lock(mutex);
      workers.emplace_back([this, client] { serve(client); });
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(impl_->listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(impl_->listener, 64) != 0)
    throw std::runtime_error("connect proxy: cannot listen");
  // Port 0 was bound, so the system chose a free one; it has to be asked for here.
  socklen_t len = sizeof sa;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->port = ntohs(sa.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ConnectProxy::~ConnectProxy() { stop(); }

void ConnectProxy::stop() {
  // The first call does the work; later ones, including the destructor's, return at once.
  if (impl_->stopping.exchange(true)) return;
  // With the acceptor gone, no client or worker can be added behind the steps below.
  impl_->acceptor.join();
  ::close(impl_->listener);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    // Shutting down wakes workers blocked in `recv` but keeps the descriptor numbers taken until
    // those workers are finished.
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    workers.swap(impl_->workers);
  }
  // Joined without the mutex, because the workers need it to close their sockets.
  for (auto& w : workers) w.join();
  std::lock_guard lock(impl_->mutex);
  for (int fd : impl_->open_fds) ::close(fd);
  impl_->open_fds.clear();
}

std::uint16_t ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void ConnectProxy::require_authorization(std::string value) {
  std::lock_guard lock(impl_->mutex);
  impl_->required_auth = std::move(value);
}

std::vector<ProxyRequest> ConnectProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// Counts all requests since construction, as the record is never cleared. False means the time ran
// out first.
bool ConnectProxy::wait_for_requests(std::size_t count, std::chrono::milliseconds cap) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, cap, [&] { return impl_->requests.size() >= count; });
}

}  // namespace mc::testing
