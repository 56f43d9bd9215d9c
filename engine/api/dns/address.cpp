/*
 * Converts socket addresses to and from text using the system's `inet_ntop` and `inet_pton`. Both
 * families share one 16-byte array, so `family` decides how many bytes count and must be set along
 * with them.
 */
#include "engine/api/dns/address.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace engine::api::dns {

std::string_view family_name(AddressFamily family) noexcept {
  return family == AddressFamily::Inet ? "Inet" : "Inet6";
}

SocketAddress SocketAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  SocketAddress s;
  s.bytes[0] = a;
  s.bytes[1] = b;
  s.bytes[2] = c;
  s.bytes[3] = d;
  s.port = port;
  return s;
}

std::string SocketAddress::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::string SocketAddress::to_string() const {
  if (is_v4()) return fmt::format("{}:{}", ip_text(), port);
  // The scope id is printed as a number inside the brackets: "[fe80::1%2]:443".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip_text(), scope_id, port);
  return fmt::format("[{}]:{}", ip_text(), port);
}

std::optional<SocketAddress> parse_ip_literal(std::string_view text) {
  // inet_pton needs a NUL-terminated text; an embedded NUL must not cut the text short.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(text);
  SocketAddress s;
  // A new `SocketAddress` is already of family Inet with port 0, so an IPv4 match can be returned
  // as it stands; the IPv6 attempt must switch the family first.
  if (inet_pton(AF_INET, z.c_str(), s.bytes.data()) == 1) return s;
  s.family = AddressFamily::Inet6;
  if (inet_pton(AF_INET6, z.c_str(), s.bytes.data()) == 1) return s;
  return std::nullopt;
}

std::string format_address_list(const AddressList& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].to_string();
  }
  out += ']';
  return out;
}

}  // namespace engine::api::dns
