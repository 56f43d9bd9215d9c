// Loopback WebSocket server (ws and wss) for tests. It listens on 127.0.0.1 at a port the system
// picks, runs its own io_context on its own thread, records each upgrade request and every frame
// a client sends, and does what the test scripts: per message (a handler), per connection (steps
// queued with act()), or at the upgrade (accept, refuse with a status, hold).
//
//   mc::testing::WsServer server(mc::testing::WsServer::wss());
//   server.echo();
//   ... a client connects to server.url("/quotes") and sends "hi" ...
//   ASSERT_TRUE(server.wait_for_frames(1));
//   auto id = server.connection_ids().at(0);
//   server.close(id, 4001, "bye");
//
// The framing is the server's own (RFC 6455, no extensions), so it can do what a stock server
// will not: stay silent without answering pings, or drop the TCP connection without a close.
// Destroying the server (or stop()) closes every connection; nothing it owns outlives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/gate.h"
#include "testing/http_server.h"
#include "testing/test_ca.h"

namespace mc::testing {

// One upgrade request as received (refused ones too).
struct WsHandshake {
  std::uint64_t connection_id = 0;  // 1 for the first TCP connection the server accepted
  bool tls = false;
  std::string method{};
  std::string target{};
  std::vector<Header> headers{};    // in the order received, names in their original case

  std::optional<std::string> header(std::string_view name) const;
};

// What a client sent: a whole message (fragments joined) or a control frame.
struct WsFrame {
  enum class Kind { text, binary, ping, pong, close };
  std::uint64_t connection_id = 0;
  Kind kind = Kind::text;
  std::string payload{};                      // message data, ping/pong data, or close reason
  std::optional<std::uint16_t> close_code{};  // close frames that carry a code
};

// One scripted step on a connection. Steps run in order; `hold` and `pause` delay the steps
// after them but never the automatic pong (unless the connection went silent).
struct WsAction {
  enum class Kind { text, binary, ping, pong, close, drop, go_silent, hold, pause, raw, stop_reading };
  Kind kind = Kind::text;
  std::string payload{};              // text/binary/ping/pong data, or the close reason
  std::uint16_t close_code = 1000;
  std::optional<Gate> gate{};
  std::chrono::milliseconds delay{0};

  static WsAction text(std::string data);
  static WsAction binary(std::string data);
  static WsAction ping(std::string data = {});
  static WsAction pong(std::string data = {});
  // Sends a close frame with `code` and `reason`, waits up to a second for the client's close,
  // then ends the TCP connection.
  static WsAction close(std::uint16_t code, std::string reason = {});
  // Ends the TCP connection at once, without a close frame.
  static WsAction drop();
  // From now on the server answers nothing on this connection (no pong, no close reply, no
  // handler) but keeps recording what arrives.
  static WsAction go_silent();
  static WsAction hold(Gate gate);
  static WsAction pause(std::chrono::milliseconds delay);
  // Writes `bytes` as they are (a hand-made frame, a broken one, garbage).
  static WsAction raw(std::string bytes);
  // From now on the server reads nothing more from this connection, so the client's writes back
  // up once the socket buffers are full.
  static WsAction stop_reading();
};

// The answer to an upgrade request.
struct WsUpgrade {
  int status = 101;                 // anything else refuses the upgrade with that status
  std::vector<Header> headers{};    // extra response headers (e.g. "Sec-WebSocket-Protocol")
  std::string body{};               // body of a refusal
  std::optional<Gate> hold{};       // wait for the gate before answering
  std::vector<WsAction> then{};     // steps run right after an accepted upgrade
  // When set, these bytes are the whole answer (status line, headers and anything after them);
  // the server then only reads and discards until the client goes away.
  std::optional<std::string> raw{};

  static WsUpgrade accept(std::vector<WsAction> then = {});
  static WsUpgrade refuse(int status, std::string body = {});
};

using WsUpgradeHandler = std::function<WsUpgrade(const WsHandshake&)>;
// Called on the server thread for every frame recorded (not while silent); returns the steps to
// queue on that connection.
using WsFrameHandler = std::function<std::vector<WsAction>(const WsFrame&)>;

class WsServer {
 public:
  struct Options {
    bool tls = false;
    CertifiedKey identity;                  // leaf certificate and key; empty: shared_leaf()
    std::size_t message_limit = 64 << 20;   // a larger message closes the connection with 1009
  };
  static Options wss(CertifiedKey identity = {});

  WsServer();  // plain ws
  explicit WsServer(Options options);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  // "ws://127.0.0.1:<port><target>" or "wss://…".
  std::string url(std::string_view target = "/", std::string_view host = "127.0.0.1") const;

  // Scripting; safe to call at any time. Upgrades are accepted unless a handler says otherwise;
  // requests that are not valid WebSocket upgrades get 400.
  void on_upgrade(WsUpgradeHandler handler);
  void on_frame(WsFrameHandler handler);
  // Shorthand for on_frame: text and binary messages are sent back as they came.
  void echo();

  // Queues steps on an open connection, after those already queued. False when the connection
  // is not open (never accepted, or already ended).
  bool act(std::uint64_t connection_id, std::vector<WsAction> actions);
  bool send_text(std::uint64_t connection_id, std::string data);
  bool send_binary(std::uint64_t connection_id, std::string data);
  bool ping(std::uint64_t connection_id, std::string data = {});
  bool close(std::uint64_t connection_id, std::uint16_t code, std::string reason = {});
  bool drop(std::uint64_t connection_id);
  bool go_silent(std::uint64_t connection_id);

  // What was received so far, in arrival order.
  std::vector<WsHandshake> handshakes() const;
  std::vector<WsFrame> frames() const;
  std::vector<WsFrame> frames(std::uint64_t connection_id) const;
  // Ids of the connections whose upgrade was accepted, in order.
  std::vector<std::uint64_t> connection_ids() const;
  std::size_t connection_count() const;
  // True once the TCP connection of an accepted upgrade has ended (either side).
  bool is_closed(std::uint64_t connection_id) const;

  // Block until the condition holds; false when `cap` passed first.
  bool wait_for_handshakes(std::size_t count, std::chrono::milliseconds cap = default_wait_cap) const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds cap = default_wait_cap) const;
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds cap = default_wait_cap) const;
  bool wait_for_closed(std::uint64_t connection_id,
                       std::chrono::milliseconds cap = default_wait_cap) const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mc::testing
