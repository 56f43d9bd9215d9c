// A scripted quote gateway on the loopback WebSocket server: it reads every binary message as a
// request packet, records it, and answers by command with what the test set: a body with a status,
// a gateway error, a response under another command, or nothing at all. Pushes are sent on demand.
//
//   mc::testing::QuoteGateway gateway;
//   gateway.answer(19, {.body = detail_bytes});
//   gateway.error(2, 401001, "token expired");
//   gateway.silent(8);
//   ... connect a client to gateway.url() ...
//   gateway.push(102, body);                      // to the newest connection
//
// Packets are written here by hand (header byte, big-endian fields, metadata, body), so the tests
// check the engine's codec against an independent writer.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/ws_server.h"

namespace mc::testing {

struct GatewayRequest {
  std::uint64_t connection_id = 0;
  std::uint32_t command = 0;
  std::uint32_t id = 0;
  std::uint16_t timeout_ms = 0;
  std::string metadata;
  std::string body;
};

struct GatewayAnswer {
  std::uint8_t status = 0;
  std::string body;
  std::optional<std::uint32_t> command;  // answer under another command (out of sync)
  bool gzip = false;
};

class QuoteGateway {
 public:
  QuoteGateway();
  explicit QuoteGateway(WsServer::Options options);

  std::string url(std::string_view target = "/") const { return server_.url(target); }
  WsServer& server() { return server_; }

  // Rules by command; the last one set for a command holds. Commands without a rule get status 0
  // and an empty body.
  void answer(std::uint32_t command, GatewayAnswer answer);
  // A failed answer whose body is the gateway's Error {code, msg}.
  void error(std::uint32_t command, std::uint8_t status, std::uint64_t code, std::string msg);
  void silent(std::uint32_t command);

  std::vector<GatewayRequest> requests() const;
  std::vector<GatewayRequest> requests(std::uint32_t command) const;
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds cap = std::chrono::seconds(20)) const;

  // Sends bytes as one binary message to the newest connection.
  bool send_raw(std::string bytes);
  bool push(std::uint32_t command, std::string body, bool gzip = false);
  bool respond(std::uint32_t command, std::uint32_t id, GatewayAnswer answer);

  // The packet bytes themselves.
  static std::string response_bytes(std::uint32_t command, std::uint32_t id, const GatewayAnswer& answer);
  static std::string push_bytes(std::uint32_t command, std::string_view body, bool gzip = false);
  static std::string error_body(std::uint64_t code, std::string_view msg);
  // Reads a request packet; nothing when the bytes are not one.
  static std::optional<GatewayRequest> read_request(std::string_view bytes);

 private:
  std::vector<WsAction> on_frame(const WsFrame& frame);

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::optional<GatewayAnswer>> rules_;
  std::vector<GatewayRequest> requests_;
  WsServer server_;
};

}  // namespace mc::testing
