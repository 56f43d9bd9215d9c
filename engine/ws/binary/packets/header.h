// The first byte of every packet on the binary socket: bits 7 and 6 unused, bit 5 the gzip flag,
// bit 4 reserved, bits 3 to 0 the packet type. Only the types 1, 2 and 3 exist.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace engine::ws::binary::packets {

enum class PacketType : std::uint8_t { Request = 1, Response = 2, Push = 3 };

struct PacketHeader {
  PacketType type = PacketType::Request;
  bool gzip = false;
  bool reserved = false;

  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

// Reads the header byte at the start of `bytes`. Fails on no byte at all ("no packet header") and
// on any other packet type ("invalid packet type {n}").
std::expected<PacketHeader, std::string> read_packet_header(std::span<const std::uint8_t> bytes);

}  // namespace engine::ws::binary::packets
