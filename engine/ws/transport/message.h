// What travels through a transport: `WsMessage` down to the socket, `TransportEvent` up to the
// protocol side of the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace engine::ws::transport {

struct CloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
  friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

// One WebSocket message. Moved, never shared: whoever queues it gives it up, a failed send gives
// it back. `secret` keeps the payload out of log lines ("[[REDACTED]]"); the codec sets it on
// messages that carry a one-time password or a session id.
struct WsMessage {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string payload;              // text, bytes, ping or pong data
  std::optional<CloseFrame> close;  // Close only; none: a close frame without code and reason
  bool secret = false;

  static WsMessage text(std::string s) { return {Kind::Text, std::move(s), std::nullopt, false}; }
  static WsMessage binary(std::string b) { return {Kind::Binary, std::move(b), std::nullopt, false}; }
  static WsMessage ping(std::string b = {}) { return {Kind::Ping, std::move(b), std::nullopt, false}; }
  static WsMessage pong(std::string b = {}) { return {Kind::Pong, std::move(b), std::nullopt, false}; }
  static WsMessage close_message(std::optional<CloseFrame> frame = std::nullopt) {
    return {Kind::Close, {}, std::move(frame), false};
  }
  WsMessage&& marked_secret() && {
    secret = true;
    return std::move(*this);
  }
  friend bool operator==(const WsMessage&, const WsMessage&) = default;
};

// An error of the WebSocket client as the protocol side sees it. The connection-closed kind is the
// orderly end of a socket; anything else is a failure passed on with its text.
struct TransportError {
  enum class Kind : std::uint8_t { ConnectionClosed, Socket };
  Kind kind = Kind::Socket;
  std::string text;

  static TransportError connection_closed() { return {Kind::ConnectionClosed, "connection closed"}; }
  static TransportError socket(std::string text) { return {Kind::Socket, std::move(text)}; }
  bool is_connection_closed() const noexcept { return kind == Kind::ConnectionClosed; }
  friend bool operator==(const TransportError&, const TransportError&) = default;
};

struct TransportEvent {
  enum class Kind : std::uint8_t { Text, Binary, Error };
  Kind kind = Kind::Text;
  std::string data;  // Text and Binary
  TransportError error;

  static TransportEvent text(std::string s) { return {Kind::Text, std::move(s), {}}; }
  static TransportEvent binary(std::string b) { return {Kind::Binary, std::move(b), {}}; }
  static TransportEvent failure(TransportError e) { return {Kind::Error, {}, std::move(e)}; }
  friend bool operator==(const TransportEvent&, const TransportEvent&) = default;
};

// "Close(code 1000, reason \"bye\")" or "Close(none)".
std::string close_frame_text(const std::optional<CloseFrame>& frame);

}  // namespace engine::ws::transport
