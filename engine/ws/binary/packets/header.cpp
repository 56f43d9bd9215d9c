#include "engine/ws/binary/packets/header.h"

#include <fmt/format.h>

namespace engine::ws::binary::packets {

std::expected<PacketHeader, std::string> read_packet_header(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(std::string("no packet header"));
  const std::uint8_t b = bytes[0];
  const unsigned type = b & 0x0F;
  if (type < 1 || type > 3) return std::unexpected(fmt::format("invalid packet type {}", type));
  return PacketHeader{static_cast<PacketType>(type), (b & 0x20) != 0, (b & 0x10) != 0};
}

}  // namespace engine::ws::binary::packets
