/*
 * Writes the text of our heartbeat ping, reads control-frame payloads back into milliseconds, and
 * turns such a value into text for people. Text payloads go through one digit parser; message
 * payloads go through a cursor over the bytes, which reads a key, then either takes the timestamp
 * or skips the field. Bad input comes back as an empty optional or an error string, and no state
 * is kept between calls.
 */
#include "engine/ws/transport/heartbeat.h"

#include <ctime>

#include <fmt/format.h>

namespace engine::ws::transport {

namespace {

constexpr std::string_view heartbeat_prefix = "engine-";

// An optional "+", then at least one digit of `base`; nothing on any other character or overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    // Checks before the value can wrap: sixteen hexadecimal digits fit, but a 1 followed by
    // sixteen zeros reaches 2^60 and the next multiplication by 16 fails. Leading zeros multiply
    // 0, so their number does not matter.
    if (__builtin_mul_overflow(value, std::uint64_t{base}, &value)) return std::nullopt;
    if (__builtin_add_overflow(value, std::uint64_t{digit}, &value)) return std::nullopt;
  }
  return value;
}

// A forward-only cursor that borrows the bytes, so they must outlive it. pos_ stays at or below
// the size, which the subtraction in skip relies on.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ == bytes_.size(); }

  // Seven bits per byte, lowest group first, with the high bit meaning that more follow: 0x80 0x01
  // gives 0 + (1 << 7) = 128. `what` only names the value in the error text.
  std::expected<std::uint64_t, std::string> varint(std::string_view what) {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= bytes_.size()) return std::unexpected(fmt::format("truncated {}", what));
      const auto b = static_cast<std::uint8_t>(bytes_[pos_++]);
      // The tenth byte has room for bit 63 alone; higher bits would be shifted out and silently
      // lost. If it asks for yet another byte, the loop ends and the value is malformed.
      if (shift == 63 && (b & 0x7E) != 0) return std::unexpected(fmt::format("malformed {}", what));
      value |= std::uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    return std::unexpected(fmt::format("malformed {}", what));
  }

  std::expected<void, std::string> skip(std::uint64_t n) {
    // Compares with what is left instead of adding n to pos_, because a length near 2^64 would
    // wrap the sum and pass.
    if (n > bytes_.size() - pos_) return std::unexpected(std::string("truncated field"));
    pos_ += static_cast<std::size_t>(n);
    return {};
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Skips one field of `wire_type`; a group is skipped up to its matching end.
std::expected<void, std::string> skip_field(WireReader& r, unsigned wire_type, std::uint64_t field, int depth) {
  switch (wire_type) {
    case 0: {
      auto v = r.varint("varint");
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case 1: return r.skip(8);
    case 2: {
      auto len = r.varint("length");
      if (!len) return std::unexpected(len.error());
      return r.skip(*len);
    }
    case 5: return r.skip(4);
    case 3: {
      // Bounds the recursion, since a peer can open a group with a single byte. The outermost
      // group has depth 0, so 64 nested groups are accepted and the 65th is refused.
      if (depth >= 64) return std::unexpected(std::string("groups nested too deep"));
      for (;;) {
        auto key = r.varint("key");
        if (!key) return std::unexpected(key.error());
        const unsigned wt = static_cast<unsigned>(*key & 7);
        const std::uint64_t number = *key >> 3;
        if (number == 0) return std::unexpected(std::string("invalid field number 0"));
        // Must come before the recursive call, which refuses wire type 4. The number has to match
        // the group being skipped, so an inner end cannot close an outer group.
        if (wt == 4) {
          if (number != field) return std::unexpected(std::string("mismatched end group"));
          return {};
        }
        auto skipped = skip_field(r, wt, number, depth + 1);
        if (!skipped) return skipped;
      }
    }
    default: return std::unexpected(fmt::format("invalid wire type {}", wire_type));
  }
}

}  // namespace

std::string heartbeat_payload(runtime::WallTime now) {
  const auto since = now.time_since_epoch();
  std::uint64_t ms = 0;
  // A time before the epoch has a negative count, which would become a huge unsigned number, so it
  // stays 0. Fractions of a millisecond are cut off.
  if (since.count() > 0) ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  return fmt::format("{}{:x}", heartbeat_prefix, ms);
}

std::optional<std::uint64_t> decode_pong_payload(std::string_view payload) {
  if (!payload.starts_with(heartbeat_prefix)) return std::nullopt;
  return parse_unsigned(payload.substr(heartbeat_prefix.size()), 16);
}

std::optional<std::uint64_t> decode_ping_payload(std::string_view payload) {
  // Decimal has to be tried first, because digits can also form a valid message: "05" reads as
  // unknown field 6 with a varint value, which would give 0 instead of 5. Empty text is no decimal
  // and falls through to the message reader.
  if (auto decimal = parse_unsigned(payload, 10)) return decimal;
  if (auto heartbeat = decode_heartbeat(payload)) return *heartbeat;
  return std::nullopt;
}

std::expected<std::uint64_t, std::string> decode_heartbeat(std::string_view bytes) {
  WireReader r(bytes);
  std::uint64_t timestamp = 0;
  while (!r.done()) {
    auto key = r.varint("key");
    if (!key) return std::unexpected(key.error());
    const unsigned wire_type = static_cast<unsigned>(*key & 7);
    const std::uint64_t number = *key >> 3;
    if (number == 0) return std::unexpected(std::string("invalid field number 0"));
    if (number == 1) {
      if (wire_type != 0) return std::unexpected(fmt::format("wrong wire type {} for timestamp", wire_type));
      auto v = r.varint("timestamp");
      if (!v) return std::unexpected(v.error());
      // Keeps reading after the timestamp: a later field 1 replaces this one, and damage further
      // on still fails the whole message.
      timestamp = *v;
      continue;
    }
    if (wire_type == 4) return std::unexpected(std::string("unexpected end group"));
    auto skipped = skip_field(r, wire_type, number, 0);
    if (!skipped) return std::unexpected(skipped.error());
  }
  return timestamp;
}

std::string local_time_text(std::uint64_t unix_ms) {
  // Beyond the year 9999 a date makes no sense here.
  constexpr std::uint64_t last_ms = 253402300799999ull;
  // The limit also keeps the conversion to time_t in range, as the value may be any 64-bit number.
  if (unix_ms > last_ms) return fmt::format("{} ms since the epoch", unix_ms);
  const std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return fmt::format("{} ms since the epoch", unix_ms);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  char zone[16];
  const std::size_t z = std::strftime(zone, sizeof(zone), "%z", &tm);
  // std::tm holds whole seconds, so the milliseconds are added here, padded to three digits: a
  // remainder of 7 prints as ".007".
  return fmt::format("{}.{:03} {}", std::string_view(buf, n), unix_ms % 1000, std::string_view(zone, z));
}

}  // namespace engine::ws::transport
