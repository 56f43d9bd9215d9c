// Fuzz target: the readers of control-frame payloads and the packet header byte, all of which take
// bytes straight from the peer.
//
// Checks beyond "no crash": a decoded pong's value written back as our heartbeat payload decodes
// to the same value; a payload of decimal digits decodes as a ping to its own value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/ws/binary/packets/header.h"
#include "engine/ws/transport/heartbeat.h"

namespace ws = engine::ws::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto ms = ws::decode_pong_payload(bytes)) {
    const engine::runtime::WallTime at{std::chrono::milliseconds(static_cast<std::int64_t>(*ms & 0x3FFFFFFFFFFFull))};
    if (ws::decode_pong_payload(ws::heartbeat_payload(at)) != (*ms & 0x3FFFFFFFFFFFull)) std::abort();
  }
  (void)ws::decode_ping_payload(bytes);
  (void)ws::decode_heartbeat(bytes);
  if (!bytes.empty() && bytes.find_first_not_of("0123456789") == std::string_view::npos && bytes.size() < 19) {
    std::uint64_t value = 0;
    for (char c : bytes) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (ws::decode_ping_payload(bytes) != value) std::abort();
  }
  (void)engine::ws::binary::packets::read_packet_header(std::span(data, size));
  return 0;
}
