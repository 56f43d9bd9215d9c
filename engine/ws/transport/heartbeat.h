// The payloads of the transport's control frames.
//
// Our heartbeat ping carries "engine-" and the Unix time in milliseconds in lower-case hexadecimal;
// the server's pong hands it back. The server's own pings carry milliseconds as decimal text or as
// the gateway's `Heartbeat` message (field 1, a varint). The readers here take bytes straight from
// the peer: each checks every length before it reads and never allocates on the peer's word.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/runtime/clock.h"

namespace engine::ws::transport {

// "engine-" + the wall time's Unix milliseconds in lower-case hexadecimal (0 before 1970).
std::string heartbeat_payload(runtime::WallTime now);

// The milliseconds of a pong that answers our heartbeat: "engine-", an optional "+", then one or
// more hexadecimal digits (either case) fitting 64 bits. Nothing for anything else.
std::optional<std::uint64_t> decode_pong_payload(std::string_view payload);

// The milliseconds of a server ping: decimal text (optional "+", digits only, 64 bits), else a
// `Heartbeat` message (the empty payload is one, with 0). Nothing when neither reads.
std::optional<std::uint64_t> decode_ping_payload(std::string_view payload);

// The `Heartbeat` message by the standard wire rules: unknown fields skipped; a malformed key, a
// wrong wire type for field 1 or truncated data is an error. Missing `timestamp` reads as 0.
std::expected<std::uint64_t, std::string> decode_heartbeat(std::string_view bytes);

// A time in Unix milliseconds as a local date and time, "2023-11-14 22:13:20.000 +0000"; a value
// too large to be a date is shown as "<n> ms since the epoch".
std::string local_time_text(std::uint64_t unix_ms);

}  // namespace engine::ws::transport
