/*
 * Converts between binary messages and packet structs. Reading starts with the header byte, whose
 * type picks a reader for the fixed fields; a shared tail reader then takes the two lengths, the
 * metadata and the body. The body is copied, written into a lent buffer, or carved out of the
 * message itself. Writing checks each value against the width of its field before the first byte
 * goes out. Bodies are not inflated here: the gzip flag is handed back with the packet.
 */
#include "engine/ws/binary/packets/packet.h"

#include <fmt/format.h>

#include "engine/log/log.h"

namespace engine::ws::binary::packets {
namespace {

constexpr std::string_view log_target = "engine::ws::binary::packets";

// Big-endian reads that check the bytes left before each read and never allocate on a length
// they have not checked.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Widths up to 4 fit the result; the bytes 01 02 read with width 2 give 258. A failed read
  // leaves the position where it was.
  std::expected<std::uint32_t, std::string> uint(std::size_t width) {
    // Names the whole width, not the missing part: a 2-byte read with 1 byte left says "need 16
    // bits (or 2 bytes)".
    if (bytes_.size() - pos_ < width) return std::unexpected(not_enough_data_text(width));
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | bytes_[pos_ + i];
    pos_ += width;
    return v;
  }

  // Exactly `n` bytes; a short message fails as one byte missing, as a byte-by-byte read would.
  std::expected<Bytes, std::string> bytes(std::size_t n) {
    Bytes out;
    if (auto read = bytes_into(n, out); !read) return std::unexpected(std::move(read.error()));
    return out;
  }

  // The same, written into `out`'s buffer (its room used again).
  std::expected<void, std::string> bytes_into(std::size_t n, Bytes& out) {
    if (bytes_.size() - pos_ < n) return std::unexpected(not_enough_data_text(1));
    out.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return {};
  }

  // The same check as `bytes`, copying nothing: gives where the `n` bytes start.
  std::expected<std::size_t, std::string> skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return std::unexpected(not_enough_data_text(1));
    const std::size_t at = pos_;
    pos_ += n;
    return at;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  // The remaining size is computed unsigned, so a message must hold at least its header byte.
  // Callers ensure this by running `read_packet_header` first, which refuses an empty one.
  std::size_t pos_ = 1;  // after the header byte
};

// Declares `var` and returns from the enclosing function on failure, so it is a statement for
// block scope, inside functions whose result is an `expected` with a string error. Fields are read
// in the order the macros stand.
#define MC_READ(var, expr)                                     \
  auto var##_read = (expr);                                    \
  if (!var##_read) return std::unexpected(var##_read.error()); \
  auto var = std::move(*var##_read)

// The lengths, the metadata and the body. With `whole` (the buffer the packet was read from), the
// body is made of that buffer, the bytes around it cut off in place, instead of a copy; `whole` is
// moved from only once everything has read. With `storage`, the body is written into its buffer.
template <class P>
std::expected<void, std::string> read_tail(Reader& r, P& p, std::string* whole = nullptr, Bytes* storage = nullptr) {
  // Both lengths come before the metadata and the body, so they have to be read first.
  MC_READ(metadata_len, r.uint(2));
  MC_READ(body_len, r.uint(3));
  p.metadata_len = static_cast<std::uint16_t>(metadata_len);
  p.body_len = body_len;
  MC_READ(metadata, r.bytes(metadata_len));
  p.metadata = std::move(metadata);
  if (whole != nullptr) {
    MC_READ(body_at, r.skip(body_len));
    // `r` still looks at this buffer, so nothing may be read through it after the move.
    p.body = std::move(*whole);
    // The end is cut first, while `body_at` still counts from the start of the buffer. With the
    // body at 15, a length of 2 and a 20-byte message, this leaves 17 bytes, and erasing 15 leaves
    // the 2. Bytes after the body are dropped.
    p.body.resize(body_at + body_len);
    p.body.erase(0, body_at);
    return {};
  }
  // The buffer is taken before the length is checked, so a short body leaves `storage` moved from.
  Bytes body = storage != nullptr ? std::move(*storage) : Bytes();
  if (auto read = r.bytes_into(body_len, body); !read) return read;
  p.body = std::move(body);
  return {};
}

std::expected<Packet, std::string> read_request(Reader& r, Bytes* storage) {
  RequestPacketOwned p;
  MC_READ(command, r.uint(1));
  MC_READ(id, r.uint(4));
  MC_READ(timeout, r.uint(2));
  p.command = command;
  p.id = id;
  p.timeout_in_ms = static_cast<std::uint16_t>(timeout);
  if (auto t = read_tail(r, p, nullptr, storage); !t) return std::unexpected(t.error());
  return p;
}

// With `whole` or `storage`, see `read_tail`.
std::expected<ResponsePacket, std::string> read_response(Reader& r, std::string* whole = nullptr,
                                                         Bytes* storage = nullptr) {
  ResponsePacket p;
  MC_READ(command, r.uint(1));
  MC_READ(id, r.uint(4));
  MC_READ(status, r.uint(1));
  p.command = command;
  p.id = id;
  // 0 to 8 are kept as they are; a larger status such as 200 is folded into one value.
  p.status = status <= 8 ? static_cast<std::uint8_t>(status) : status_held_above_8;
  if (auto t = read_tail(r, p, whole, storage); !t) return std::unexpected(t.error());
  return p;
}

std::expected<Packet, std::string> read_push(Reader& r, Bytes* storage) {
  PushPacket p;
  MC_READ(command, r.uint(1));
  p.command = command;
  if (auto t = read_tail(r, p, nullptr, storage); !t) return std::unexpected(t.error());
  return p;
}

// Most significant byte first: 0x1234 with width 2 gives 12 34. Higher bits are cut off silently,
// so callers check the range beforehand.
void put_uint(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The exact reason goes to the log alone; the caller gets a general text.
api::http::ApiError encode_refused(std::string_view why) {
  LOG_ERROR(log_target, "fail to encode packet request: {}", why);
  return api::http::ApiError::other(api::http::ErrorCode::Marshal, "fail to encode packet request");
}

// The length prefix takes one byte up to 127 and two bytes with the top bit set above that, so 200
// is written as 80 C8. A text that is too long writes nothing.
bool put_text(Bytes& out, std::string_view text) {
  if (text.size() > max_metadata_text) return false;
  if (text.size() <= 0x7F) put_uint(out, text.size(), 1);
  else put_uint(out, 0x8000 | text.size(), 2);
  out.append(text);
  return true;
}

std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // Going through `uint8_t` prints 0xFF as 255 where `char` is signed.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<std::uint8_t>(bytes[i])));
  }
  out += ']';
  return out;
}

}  // namespace

namespace {

std::expected<ReadPacket, std::string> read_packet_into(std::span<const std::uint8_t> message, Bytes* storage) {
  auto header = read_packet_header(message);
  if (!header) return std::unexpected(header.error());
  Reader r(message);
  // Replaced in the switch below, because the header reader lets through just the three types
  // listed there.
  std::expected<Packet, std::string> packet = std::unexpected(std::string());
  switch (header->type) {
    case PacketType::Request: packet = read_request(r, storage); break;
    case PacketType::Response: packet = read_response(r, nullptr, storage); break;
    case PacketType::Push: packet = read_push(r, storage); break;
  }
  if (!packet) return std::unexpected(packet.error());
  return ReadPacket{*header, std::move(*packet)};
}

}  // namespace

std::expected<ReadPacket, std::string> read_packet(std::span<const std::uint8_t> message) {
  return read_packet_into(message, nullptr);
}

std::expected<ReadPacket, std::string> read_packet(std::string_view message) {
  return read_packet(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// Lends the capacity of `body_storage` to the packet's body, which spares an allocation when it is
// large enough; its old contents are overwritten.
std::expected<ReadPacket, std::string> read_packet(std::string_view message, Bytes body_storage) {
  return read_packet_into(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                          &body_storage);
}

// An empty optional means the message is not a plain response and is untouched. An error inside it
// means a response that could not be read in full; the message is then still whole, as it is moved
// from after the last check.
std::optional<std::expected<ResponsePacket, std::string>> read_response_taking_body(std::string& message) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  auto header = read_packet_header(bytes);
  // A gzip response is declined, since its body cannot be used as it lies in the message.
  if (!header || header->type != PacketType::Response || header->gzip) return std::nullopt;
  Reader r(bytes);
  return read_response(r, &message);
}

namespace {

// The bytes `put_text` writes for `text`.
std::size_t text_size(std::string_view text) { return (text.size() <= 0x7F ? 1 : 2) + text.size(); }

constexpr std::string_view trace_id_key = "uber-trace-id";

// A request packet whose metadata is `metadata` and then, unless `trace_id` is null, the trace id
// entry: the packet is written once, into one buffer.
std::expected<Bytes, api::http::ApiError> write_request_packet(std::uint32_t command, std::uint32_t id,
                                                               std::string_view metadata,
                                                               const std::string_view* trace_id,
                                                               std::string_view body, std::chrono::nanoseconds timeout) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  if (timeout.count() < 0) return std::unexpected(encode_refused("time-out is negative"));
  // Seconds and the rest are converted apart, and fractions of a millisecond are dropped: 1.5 s
  // gives 1000 + 500, and 999,999 ns gives 0.
  const std::uint64_t timeout_ms = static_cast<std::uint64_t>(secs.count()) * 1000 +
                                   static_cast<std::uint64_t>((timeout - secs).count()) / 1'000'000;
  if (command > max_command) return std::unexpected(encode_refused(fmt::format("command {} exceeds 8 bits", command)));
  if (timeout_ms > max_timeout_ms) {
    return std::unexpected(encode_refused(fmt::format("time-out of {} ms exceeds 16 bits", timeout_ms)));
  }
  std::string_view trace;
  // A long trace id is cut, not refused, so `put_text` cannot fail on it further down.
  if (trace_id) trace = trace_id->substr(0, max_metadata_text);
  // The metadata length is written ahead of the metadata, so `text_size` must agree with what
  // `put_text` writes.
  const std::size_t metadata_size =
      metadata.size() + (trace_id ? text_size(trace_id_key) + text_size(trace) : 0);
  if (metadata_size > max_metadata_len) {
    return std::unexpected(encode_refused(fmt::format("metadata of {} bytes exceeds 16 bits", metadata_size)));
  }
  if (body.size() > max_body_len) {
    return std::unexpected(encode_refused(fmt::format("body of {} bytes exceeds 24 bits", body.size())));
  }
  Bytes out;
  // 13 is the size of the fixed part: 1 header, 1 command, 4 id, 2 time-out, 2 metadata length and
  // 3 body length.
  out.reserve(13 + metadata_size + body.size());
  // Type 1, a request, with both flags clear; the body goes out as given.
  out.push_back(0x01);
  put_uint(out, command, 1);
  put_uint(out, id, 4);
  put_uint(out, timeout_ms, 2);
  put_uint(out, metadata_size, 2);
  put_uint(out, body.size(), 3);
  out.append(metadata);
  if (trace_id) {
    put_text(out, trace_id_key);
    put_text(out, trace);
  }
  out.append(body);
  return out;
}

}  // namespace

std::expected<Bytes, api::http::ApiError> encode_request_packet(std::uint32_t command, std::uint32_t id,
                                                                std::string_view metadata, std::string_view body,
                                                                std::chrono::nanoseconds timeout) {
  return write_request_packet(command, id, metadata, nullptr, body, timeout);
}

std::expected<Bytes, api::http::ApiError> encode_traced_request_packet(std::uint32_t command, std::uint32_t id,
                                                                       std::string_view metadata,
                                                                       std::string_view trace_id,
                                                                       std::string_view body,
                                                                       std::chrono::nanoseconds timeout) {
  return write_request_packet(command, id, metadata, &trace_id, body, timeout);
}

// The map yields its keys in sorted order, so equal entries give equal bytes. One text that is too
// long refuses the whole set. The total size is checked later, when the packet is written.
std::expected<Bytes, api::http::ApiError> encode_metadata(const std::map<std::string, std::string>& entries) {
  Bytes out;
  for (const auto& [key, value] : entries) {
    if (!put_text(out, key) || !put_text(out, value)) return std::unexpected(encode_refused("header too long"));
  }
  return out;
}

// Appends the same entry that `encode_traced_request_packet` writes, with the id cut to the same
// length.
void append_trace_id_metadata(Bytes& metadata, std::string_view trace_id) {
  put_text(metadata, trace_id_key);
  put_text(metadata, trace_id.substr(0, max_metadata_text));
}

// The lengths are the packet's own fields, while the lists show the bytes held now.
std::string debug_text(const RequestPacketOwned& p) {
  return fmt::format(
      "RequestPacketOwned {{ command: {}, id: {}, timeout_in_ms: {}, metadata_len: {}, body_len: {}, metadata: {}, "
      "body: {} }}",
      p.command, p.id, p.timeout_in_ms, p.metadata_len, p.body_len, byte_list(p.metadata), byte_list(p.body));
}

std::string debug_text(const PushPacket& p) {
  return fmt::format("PushPacket {{ command: {}, metadata_len: {}, body_len: {}, metadata: {}, body: {} }}", p.command,
                     p.metadata_len, p.body_len, byte_list(p.metadata), byte_list(p.body));
}

IntakeError packet_error_to_engine_error(std::string reader_error) { return IntakeError{std::move(reader_error)}; }

#undef MC_READ

}  // namespace engine::ws::binary::packets
