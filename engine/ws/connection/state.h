// The state of a supervised WebSocket, one atomic byte per connection. "Closed" is final for
// `update_connection_state`; only the direct stores of the connection's open and reconnect bring a
// closed connection back.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace engine::ws::connection {

enum class ConnectionState : std::uint8_t { Opening = 0, Open = 1, Reconnecting = 2, Closed = 3 };

// "Opening", "Open", "Reconnecting", "Closed": the names in log lines.
std::string_view connection_state_name(ConnectionState s) noexcept;
// "connecting", "open", "reconnecting", "closed": the names JavaScript gets.
std::string_view connection_state_js_name(ConnectionState s) noexcept;
// A stored byte as a state: 0 to 2 as they are, anything else Closed.
ConnectionState connection_state_from_byte(std::uint8_t b) noexcept;

}  // namespace engine::ws::connection

template <>
struct fmt::formatter<engine::ws::connection::ConnectionState> : fmt::formatter<std::string_view> {
  auto format(engine::ws::connection::ConnectionState s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(engine::ws::connection::connection_state_name(s), ctx);
  }
};
