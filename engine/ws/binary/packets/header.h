// The first byte of every packet on the binary socket: bits 7 and 6 unused, bit 5 the gzip flag,
// bit 4 a second flag nobody reads, bits 3 to 0 the packet type. Only the types 1, 2 and 3 exist.
//
// Reader errors are plain texts, exactly as they reach the log:
//   "Parse error: Could not match enum variant id = {n} on enum `PacketType`"
//   "Not enough data, need {bits} bits (or {bytes} bytes)"   (the read that could not complete)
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

// The text of a read that needs `bytes` more bytes than the message has left.
std::string not_enough_data_text(std::size_t bytes);

// Reads the header byte at the start of `bytes`; an empty message fails as a short 1-byte read.
std::expected<PacketHeader, std::string> read_packet_header(std::span<const std::uint8_t> bytes);

}  // namespace engine::ws::binary::packets
