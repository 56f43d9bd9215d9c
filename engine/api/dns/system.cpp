/*
 * Looks up a host's addresses of one family through the operating system without blocking the
 * coroutine's thread. system_resolve takes the current lookup function, runs it on the blocking
 * pool against a time limit, filters the answer and stores what is left in the DNS cache. The
 * lookup function is getaddrinfo_blocking unless a test has installed another; that choice is
 * shared by the whole process and guarded by lookup_mutex. Failures come back as SystemLookupError
 * values, except a cancelled wait, which is thrown on to the caller.
 */
#include "engine/api/dns/system.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "engine/api/dns/cache.h"
#include "engine/api/dns/doh.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timeout.h"

namespace engine::api::dns {
namespace {

constexpr std::chrono::milliseconds system_lookup_timeout{500};
// In seconds. getaddrinfo reports no TTL, so each stored answer gets this fixed one.
constexpr std::uint32_t system_answer_ttl = 15;

std::mutex lookup_mutex;
// Returns a bare reference, so callers must hold lookup_mutex for as long as they use it.
SystemLookupFn& lookup_override() {
  static SystemLookupFn fn;
  return fn;
}

// Returns a copy, so the lookup itself runs without the lock, and a later replacement does not
// touch a job that already has its function.
SystemLookupFn current_lookup() {
  std::lock_guard lock(lookup_mutex);
  if (lookup_override()) return lookup_override();
  return &getaddrinfo_blocking;
}

}  // namespace

std::string_view lookup_error_kind_name(LookupErrorKind kind) noexcept {
  // Indexed by the enumerator's value, so the names must stay in the order of LookupErrorKind. A
  // value past the end reads as "IO".
  static constexpr std::string_view names[] = {"Again",   "Badflags", "NoName", "NoData", "Fail",    "Family",
                                               "Socktype", "Service", "Memory", "System", "Unknown", "IO"};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "IO";
}

std::string SystemLookupError::diagnostic() const {
  return fmt::format("SystemLookupError {{ kind: {}, code: {}, inner: Custom {{ kind: {}, error: \"{}\" }} }}",
                     lookup_error_kind_name(kind), code, inner_kind, inner_message);
}

SystemLookupError lookup_success_without_answer() {
  return SystemLookupError{LookupErrorKind::IO, 0, "Other", "address information lookup success"};
}

SystemLookupError lookup_error_from_code(int code, int sys_errno) {
  SystemLookupError e;
  e.code = code;
  switch (code) {
    case EAI_AGAIN: e.kind = LookupErrorKind::Again; break;
    case EAI_BADFLAGS: e.kind = LookupErrorKind::Badflags; break;
    case EAI_FAIL: e.kind = LookupErrorKind::Fail; break;
    case EAI_FAMILY: e.kind = LookupErrorKind::Family; break;
    case EAI_MEMORY: e.kind = LookupErrorKind::Memory; break;
#ifdef EAI_NODATA
    // Not every platform defines this code, hence the guard.
    case EAI_NODATA: e.kind = LookupErrorKind::NoData; break;
#endif
    case EAI_NONAME: e.kind = LookupErrorKind::NoName; break;
    case EAI_SERVICE: e.kind = LookupErrorKind::Service; break;
    case EAI_SOCKTYPE: e.kind = LookupErrorKind::Socktype; break;
    case EAI_SYSTEM: e.kind = LookupErrorKind::System; break;
    // An unknown code becomes IO, but e.code keeps the number and the diagnostic still shows it.
    default: e.kind = LookupErrorKind::IO; break;
  }
  // EAI_SYSTEM only says that the reason is in errno, so the text comes from there and not from
  // gai_strerror.
  if (code == EAI_SYSTEM) {
    e.inner_kind = "Os";
    e.inner_message = std::generic_category().message(sys_errno);
  } else {
    e.inner_kind = "Other";
    e.inner_message = fmt::format("failed to lookup address information: {}", ::gai_strerror(code));
  }
  return e;
}

bool is_usable_address(const SocketAddress& a) {
  const auto& b = a.bytes;
  if (a.is_v4()) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 127) return false;
    if (b[0] >= 224 && b[0] <= 239) return false;
    if (b[0] == 10) return false;
    // The mask keeps the top four bits, which covers 16 to 31: 31 & 0xF0 is 16 and is refused, 32
    // & 0xF0 is 32 and passes.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
    if (b[0] == 192 && b[1] == 168) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    if (b[0] == 192 && b[1] == 0 && b[2] == 2) return false;
    if (b[0] == 198 && b[1] == 51 && b[2] == 100) return false;
    if (b[0] == 203 && b[1] == 0 && b[2] == 113) return false;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return false;
    return true;
  }
  if (b[0] == 0xFF) return false;
  // With fifteen leading zero bytes, a last byte of 0 or 1 means "::" or "::1"; "::2" passes.
  bool zero15 = true;
  for (int i = 0; i < 15; ++i) zero15 = zero15 && b[i] == 0;
  if (zero15 && (b[15] == 0 || b[15] == 1)) return false;
  return true;
}

std::expected<AddressList, SystemLookupError> getaddrinfo_blocking(const std::string& host, AddressFamily family) {
  // c_str() would end at the NUL, and "a\0b" would be looked up as "a", a different name.
  if (host.find('\0') != std::string::npos)
    return std::unexpected(SystemLookupError{LookupErrorKind::IO, 0, "InvalidInput", "data provided contains a nul byte"});
  addrinfo hints{};
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = family == AddressFamily::Inet ? AF_INET : AF_INET6;
  // One socket type and protocol, because getaddrinfo otherwise lists each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* result = nullptr;
  // Cleared so that the errno handed on after a failure cannot be left over from an earlier call.
  errno = 0;
  int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (code != 0) return std::unexpected(lookup_error_from_code(code, errno));
  AddressList out;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (!ai->ai_addr) continue;
    SocketAddress s;
    // The length is checked before the cast, so no entry is read past its end.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(s.bytes.data(), &in->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      s.family = AddressFamily::Inet6;
      std::memcpy(s.bytes.data(), &in6->sin6_addr, 16);
      // The flow information is in network byte order and is converted; the scope id is already in
      // host order.
      s.flowinfo = ntohl(in6->sin6_flowinfo);
      s.scope_id = in6->sin6_scope_id;
    } else {
      continue;
    }
    out.push_back(s);
  }
  ::freeaddrinfo(result);
  return out;
}

void set_system_lookup_for_tests(SystemLookupFn fn) {
  std::lock_guard lock(lookup_mutex);
  lookup_override() = std::move(fn);
}

boost::asio::awaitable<std::expected<AddressList, SystemLookupError>> system_resolve(std::string_view host_view,
                                                                                    AddressFamily family) {
  using Answer = std::expected<AddressList, SystemLookupError>;
  std::string host(host_view);
  // The job owns its copies of the function and the host, because after a timeout it goes on
  // running when this coroutine has ended.
  auto job = [lookup = current_lookup(), host, family]() -> Answer { return lookup(host, family); };
  std::optional<Answer> answer;
  try {
    // Two layers: an empty optional means the time ran out, and the Answer inside holds the
    // lookup's own result or error.
    answer = co_await runtime::timeout(system_lookup_timeout, runtime::spawn_blocking(std::move(job)));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the caller went away
    co_return std::unexpected(lookup_success_without_answer());
  } catch (...) {
    // Anything else thrown, also by the lookup function itself, counts as no answer.
    co_return std::unexpected(lookup_success_without_answer());
  }
  if (!answer) {
    // The lookup keeps its blocking-pool thread until the system answers; that answer is dropped.
    LOG_DEBUG(log_target, "getaddrinfo timeout: {} {}", host, family_name(family));
    co_return std::unexpected(lookup_success_without_answer());
  }
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  AddressList usable;
  for (const SocketAddress& a : **answer) {
    if (!is_usable_address(a)) continue;
    SocketAddress s = a;
    s.port = 0;
    usable.push_back(s);
  }
  // Checked before the cache is written, so an answer with nothing usable leaves an existing entry
  // as it was.
  if (usable.empty()) co_return std::unexpected(lookup_success_without_answer());
  // The key is the host alone, so the answer of one family replaces that of the other.
  dns_cache_put(host, system_answer_ttl, usable);
  co_return usable;
}

}  // namespace engine::api::dns
