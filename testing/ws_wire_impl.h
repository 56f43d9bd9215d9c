// WebSocket wire format (RFC 6455) as the test server needs it: the handshake key, frames it
// sends (never masked) and frames it reads from clients (always masked). Private to testing/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mc::testing::detail {

enum class WsOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xa,
};

// The "Sec-WebSocket-Accept" value for a client's "Sec-WebSocket-Key".
std::string ws_accept_key(std::string_view client_key);

// A complete frame with FIN set and no mask.
std::string ws_encode_frame(WsOpcode opcode, std::string_view payload);
// A close frame's payload: the code in network order, then the reason.
std::string ws_close_payload(std::uint16_t code, std::string_view reason);

struct WsRawFrame {
  bool fin = false;
  WsOpcode opcode = WsOpcode::text;
  std::string payload;  // unmasked
};

enum class WsParse {
  need_more,
  frame,
  protocol_error,  // close with 1002
  too_big,         // close with 1009
};

// Reads one client frame from the front of `data`. On `frame`, `consumed` is its size on the wire.
WsParse ws_parse_frame(std::string_view data, std::size_t payload_limit, WsRawFrame& frame,
                       std::size_t& consumed);

}  // namespace mc::testing::detail
