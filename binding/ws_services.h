// The WebSocket pieces that are made apart and meet only at start-up: the text socket's receive
// loop and its one-time-token URL, the market-clear refresh that text notices start, and the
// portfolio's quote subscriptions on the dual connection.
#pragma once

namespace binding {

// Installs them; the module's host calls it once at load, before any connection is made.
void install_websocket_services() noexcept;

}  // namespace binding
