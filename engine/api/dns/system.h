// The operating system's resolver: one getaddrinfo per address family on the runtime's blocking
// pool, raced against 500 ms of the engine clock. Unusable addresses (loopback, private,
// link-local, multicast, documentation, unspecified, broadcast) are dropped; a non-empty answer is
// cached for 15 seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/api/dns/address.h"

namespace engine::api::dns {

enum class LookupErrorKind : std::uint8_t {
  Again, Badflags, NoName, NoData, Fail, Family, Socktype, Service, Memory, System, Unknown, IO
};
std::string_view lookup_error_kind_name(LookupErrorKind kind) noexcept;

struct SystemLookupError {
  LookupErrorKind kind = LookupErrorKind::IO;
  std::int32_t code = 0;      // the resolver's code; 0 when the failure did not come from it
  std::string inner_kind;     // "Other", "InvalidInput", or the system error's name
  std::string inner_message;

  // "SystemLookupError { kind: NoName, code: -2, inner: Custom { kind: Other, error: \"…\" } }"
  std::string diagnostic() const;
  friend bool operator==(const SystemLookupError&, const SystemLookupError&) = default;
};

// The failure of the lookup task itself, of the race and of an answer without usable addresses.
SystemLookupError lookup_success_without_answer();
// The error of a non-zero getaddrinfo return code (`sys_errno`: errno right after the call).
SystemLookupError lookup_error_from_code(int code, int sys_errno);

// False for the addresses the engine never connects to by name (see the file comment).
bool is_usable_address(const SocketAddress& address);

// The blocking lookup: every IPv4 and IPv6 entry of the system's answer, in its order, port 0
// (IPv6 keeps its flow information and scope id); unfiltered.
using SystemLookupFn = std::function<std::expected<AddressList, SystemLookupError>(const std::string& host, AddressFamily family)>;
// getaddrinfo with AI_ADDRCONFIG, the family, SOCK_STREAM and IPPROTO_TCP, no service.
std::expected<AddressList, SystemLookupError> getaddrinfo_blocking(const std::string& host, AddressFamily family);

// Test support: replaces the blocking lookup (an empty function puts getaddrinfo back).
void set_system_lookup_for_tests(SystemLookupFn fn);

boost::asio::awaitable<std::expected<AddressList, SystemLookupError>> system_resolve(std::string_view host,
                                                                                    AddressFamily family);

}  // namespace engine::api::dns
