// The three packet layouts of the binary quote socket, the request writer, the readers, the
// metadata block and the debug texts of the receive loop. No Asio, no protobuf: the counting
// transport reads headers through this module.
//
// Layouts after the header byte (integers big-endian):
//   request   command u8, id u32, timeout_in_ms u16, metadata_len u16, body_len u24, metadata, body
//   response  command u8, id u32, status u8,        metadata_len u16, body_len u24, metadata, body
//   push      command u8,                            metadata_len u16, body_len u24, metadata, body
// Bytes after the body are ignored. A response status from 9 to 255 is held as 100.
//
// Metadata block: key and value texts, each behind a length prefix of one byte (0..127) or two
// bytes with the top bit set (128..32767). Longer texts cannot be written.
//
// Lengths are checked against the bytes left before anything is allocated, so a message that
// claims a larger body than it carries costs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/api/http/error.h"
#include "engine/ws/binary/packets/header.h"

namespace engine::ws::binary::packets {

// Packet bytes as they travel in a WebSocket binary message.
using Bytes = std::string;

inline constexpr std::size_t max_metadata_len = 0xFFFF;
inline constexpr std::size_t max_body_len = 0xFFFFFF;
inline constexpr std::uint64_t max_timeout_ms = 0xFFFF;
inline constexpr std::uint32_t max_command = 0xFF;
inline constexpr std::size_t max_metadata_text = 0x7FFF;
inline constexpr std::uint8_t status_held_above_8 = 100;

struct RequestPacketOwned {
  std::uint32_t command = 0;
  std::uint32_t id = 0;
  std::uint16_t timeout_in_ms = 0;
  std::uint16_t metadata_len = 0;
  std::uint32_t body_len = 0;
  Bytes metadata;
  Bytes body;
  friend bool operator==(const RequestPacketOwned&, const RequestPacketOwned&) = default;
};

struct ResponsePacket {
  std::uint32_t command = 0;
  std::uint32_t id = 0;
  std::uint8_t status = 0;
  std::uint16_t metadata_len = 0;
  std::uint32_t body_len = 0;
  Bytes metadata;
  Bytes body;
  friend bool operator==(const ResponsePacket&, const ResponsePacket&) = default;
};

struct PushPacket {
  std::uint32_t command = 0;
  std::uint16_t metadata_len = 0;
  std::uint32_t body_len = 0;
  Bytes metadata;
  Bytes body;
  friend bool operator==(const PushPacket&, const PushPacket&) = default;
};

using Packet = std::variant<RequestPacketOwned, ResponsePacket, PushPacket>;

struct ReadPacket {
  PacketHeader header;
  Packet packet;
};

// Reads one whole message as a packet. The gzip flag is only reported; the body stays as read.
std::expected<ReadPacket, std::string> read_packet(std::span<const std::uint8_t> message);
std::expected<ReadPacket, std::string> read_packet(std::string_view message);
// The same with the body written into the buffer of `body_storage` (a kept one, say) instead of a
// new one; the storage is dropped when the message does not read.
std::expected<ReadPacket, std::string> read_packet(std::string_view message, Bytes body_storage);

// A response read like `read_packet` does, its body made of `message`'s own buffer instead of a
// copy: `message` is moved from once the response has read. Nothing (and `message` untouched) for
// anything but a response without gzip; the reader's error (and `message` untouched) for a
// response that does not read.
std::optional<std::expected<ResponsePacket, std::string>> read_response_taking_body(std::string& message);

// Writes a request packet (header byte 0x01). A value too wide for its field (command over 255,
// time-out over 65,535 ms, metadata over 65,535 bytes, body over 16,777,215 bytes) is refused with
// "other" 40002 "fail to encode packet request" and an error line naming the field.
std::expected<Bytes, api::http::ApiError> encode_request_packet(std::uint32_t command, std::uint32_t id,
                                                                std::string_view metadata, std::string_view body,
                                                                std::chrono::nanoseconds timeout);

// The same with the entry "uber-trace-id" / `trace_id` after `metadata`, as
// `append_trace_id_metadata` adds it; the whole packet is written into one buffer.
std::expected<Bytes, api::http::ApiError> encode_traced_request_packet(std::uint32_t command, std::uint32_t id,
                                                                       std::string_view metadata,
                                                                       std::string_view trace_id,
                                                                       std::string_view body,
                                                                       std::chrono::nanoseconds timeout);

// One metadata block from the map's pairs (in its order). A key or value of 32,768 bytes or more
// is refused like an oversized field ("header too long").
std::expected<Bytes, api::http::ApiError> encode_metadata(const std::map<std::string, std::string>& entries);

// Adds the entry "uber-trace-id" / `trace_id` at the end of `metadata`. The trace id is at most 37
// characters, so its prefix always takes one byte.
void append_trace_id_metadata(Bytes& metadata, std::string_view trace_id);

// "RequestPacketOwned { command: 19, id: 1, … }" and "PushPacket { command: 102, … }".
std::string debug_text(const RequestPacketOwned& packet);
std::string debug_text(const PushPacket& packet);

// The failure of one received message as the receive loop logs it: it keeps the cause's text.
struct IntakeError {
  std::string text;
  friend bool operator==(const IntakeError&, const IntakeError&) = default;
};
IntakeError packet_error_to_engine_error(std::string reader_error);

}  // namespace engine::ws::binary::packets
