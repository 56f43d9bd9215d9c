// Socket addresses of the engine's host resolution: an IPv4 address with a port, or an IPv6
// address with a port, flow information and a scope id. Free of the socket headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::api::dns {

enum class AddressFamily : std::uint8_t { Inet, Inet6 };

// "Inet" or "Inet6".
std::string_view family_name(AddressFamily family) noexcept;

struct SocketAddress {
  AddressFamily family = AddressFamily::Inet;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes, network order
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only
  std::uint32_t scope_id = 0;  // IPv6 only

  static SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 0);

  bool is_v4() const noexcept { return family == AddressFamily::Inet; }
  // The address alone: "192.0.2.1", "2001:db8::1" (no brackets, no zone).
  std::string ip_text() const;
  // The usual form with the port: "192.0.2.1:443", "[2001:db8::1]:443" ("%scope" when non-zero).
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

using AddressList = std::vector<SocketAddress>;

// An IPv4 address in dotted-decimal form or an IPv6 address in an RFC 4291 text form (no
// brackets, no zone index), with port 0. Nothing for any other text.
std::optional<SocketAddress> parse_ip_literal(std::string_view text);

// "[a, b]" with each address in its usual form.
std::string format_address_list(const AddressList& list);

}  // namespace engine::api::dns
