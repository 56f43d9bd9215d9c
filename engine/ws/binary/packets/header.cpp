/*
 * Splits a packet's first byte into type and flags, and words the error for reads that run short.
 */
#include "engine/ws/binary/packets/header.h"

#include <fmt/format.h>

namespace engine::ws::binary::packets {

std::string not_enough_data_text(std::size_t bytes) {
  return fmt::format("Not enough data, need {} bits (or {} bytes)", bytes * 8, bytes);
}

std::expected<PacketHeader, std::string> read_packet_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(not_enough_data_text(1));
  const std::uint8_t b = bytes[0];
  const unsigned type = b & 0x0F;
  // The check makes the cast below valid: 0x2F has type 15 and is refused, 0x23 gives a gzip push.
  if (type < 1 || type > 3) {
    return std::unexpected(fmt::format("Parse error: Could not match enum variant id = {} on enum `PacketType`", type));
  }
  return PacketHeader{static_cast<PacketType>(type), (b & 0x20) != 0, (b & 0x10) != 0};
}

}  // namespace engine::ws::binary::packets
