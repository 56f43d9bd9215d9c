/*
 * Maps a connection state to its log name or its JavaScript name, and a stored byte back to a
 * state.
 */
#include "engine/ws/connection/state.h"

namespace engine::ws::connection {

std::string_view connection_state_name(ConnectionState s) noexcept {
  switch (s) {
    case ConnectionState::Opening: return "Opening";
    case ConnectionState::Open: return "Open";
    case ConnectionState::Reconnecting: return "Reconnecting";
    case ConnectionState::Closed: return "Closed";
  }
  return "Closed";
}

std::string_view connection_state_js_name(ConnectionState s) noexcept {
  static constexpr std::string_view names[] = {"connecting", "open", "reconnecting", "closed"};
  // Going through connection_state_from_byte keeps the index inside the four names: a state
  // holding byte 7 becomes Closed, index 3, "closed".
  return names[static_cast<std::uint8_t>(connection_state_from_byte(static_cast<std::uint8_t>(s)))];
}

ConnectionState connection_state_from_byte(std::uint8_t b) noexcept {
  return b <= 2 ? static_cast<ConnectionState>(b) : ConnectionState::Closed;
}

}  // namespace engine::ws::connection
