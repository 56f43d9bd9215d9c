/*
 * Turns handshake keys and outgoing frames into wire bytes, and parses masked client frames out of
 * a receive buffer. The functions keep no state: the caller holds the buffer, drops the consumed
 * bytes after each parsed frame, and joins fragments itself.
 */
#include "testing/ws_wire_impl.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace mc::testing::detail {

std::string ws_accept_key(std::string_view client_key) {
  // This is the fixed GUID that RFC 6455 appends to every client key.
  std::string text = std::string(client_key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 of the 20-byte digest takes 4 * 7 = 28 characters, plus one byte for the terminating
  // NUL that EVP_EncodeBlock writes but leaves out of its result.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int size = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(size));
}

std::string ws_encode_frame(WsOpcode opcode, std::string_view payload) {
  std::string frame;
  // Ten bytes is the longest header here: two fixed bytes and a 64-bit length.
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  std::uint64_t size = payload.size();
  if (size < 126) {
    frame.push_back(static_cast<char>(size));
  } else if (size <= 0xffff) {
    // A payload of 300 bytes (0x012c) gives 126, 0x01, 0x2c.
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  frame.append(payload);
  return frame;
}

std::string ws_close_payload(std::uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xff));
  payload.append(reason);
  return payload;
}

// Sets the frame and the consumed size only when it returns frame, so after need_more the caller
// can retry from the same start with more data.
WsParse ws_parse_frame(std::string_view data, std::size_t payload_limit, WsRawFrame& frame,
                       std::size_t& consumed) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  if (data.size() < 2) return WsParse::need_more;
  std::uint8_t first = byte(0), second = byte(1);
  if (first & 0x70) return WsParse::protocol_error;  // no extension was negotiated
  std::uint8_t opcode = first & 0x0f;
  bool control = opcode >= 0x8;
  if (opcode > 0xa || (opcode > 0x2 && opcode < 0x8)) return WsParse::protocol_error;
  if (!(second & 0x80)) return WsParse::protocol_error;  // clients must mask
  bool fin = first & 0x80;
  std::uint64_t size = second & 0x7f;
  std::size_t at = 2;
  if (size == 126 || size == 127) {
    std::size_t width = size == 126 ? 2 : 8;
    if (data.size() < at + width) return WsParse::need_more;
    size = 0;
    for (std::size_t i = 0; i < width; ++i) size = (size << 8) | byte(at + i);
    at += width;
    if (size >> 63) return WsParse::protocol_error;
  }
  if (control && (!fin || size > 125)) return WsParse::protocol_error;
  // The declared size is tested before the payload has arrived, so an oversized frame is refused
  // from its header alone.
  if (size > payload_limit) return WsParse::too_big;
  // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
  // overflow with a huge size.
  if (data.size() < at + 4 || data.size() - at - 4 < size) return WsParse::need_more;
  const std::size_t mask_at = at;
  at += 4;
  frame.fin = fin;
  frame.opcode = static_cast<WsOpcode>(opcode);
  frame.payload.assign(data.substr(at, static_cast<std::size_t>(size)));
  // The four mask bytes repeat, so payload byte 5 uses mask byte 1.
  for (std::size_t i = 0; i < frame.payload.size(); ++i)
    frame.payload[i] = static_cast<char>(frame.payload[i] ^ data[mask_at + (i & 3)]);
  consumed = at + static_cast<std::size_t>(size);
  return WsParse::frame;
}

}  // namespace mc::testing::detail
