/*
 * Turns binary WebSocket frames into recorded requests and scripted response packets. A frame
 * passes through on_frame, which parses it with read_request, stores it in requests_, looks up its
 * command in rules_ and packs the answer with response_bytes. The mutex guards both containers,
 * which the frame handler shares with the test's calls. Pushes and hand-made responses bypass the
 * rules and go out through send_raw.
 */
#include "testing/quote_gateway.h"

#include <thread>

#include "testing/encoding.h"

namespace mc::testing {
namespace {

// Big-endian, keeping only the low `width` bytes: put(out, 0x0102, 3) appends 00 01 02. A body
// length must therefore stay below 2^24 to fit its three bytes.
void put(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Has no bounds check, so the caller must know that at + width lies inside bytes. The cast to
// uint8_t stops bytes from 0x80 up being sign-extended into the higher bits.
std::uint64_t get(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return v;
}

// Seven bits per byte, lowest group first, with the high bit set on all but the last: 401001
// becomes E9 BC 18.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

QuoteGateway::QuoteGateway() : QuoteGateway(WsServer::Options{}) {}

QuoteGateway::QuoteGateway(WsServer::Options options) : server_(std::move(options)) {
  server_.on_frame([this](const WsFrame& frame) { return on_frame(frame); });
}

void QuoteGateway::answer(std::uint32_t command, GatewayAnswer answer) {
  std::lock_guard lock(mutex_);
  rules_[command] = std::move(answer);
}

void QuoteGateway::error(std::uint32_t command, std::uint8_t status, std::uint64_t code, std::string msg) {
  answer(command, GatewayAnswer{status, error_body(code, msg), std::nullopt, false});
}

void QuoteGateway::silent(std::uint32_t command) {
  std::lock_guard lock(mutex_);
  // An entry holding nullopt means "do not answer", unlike a missing entry, which gets the default
  // answer.
  rules_[command] = std::nullopt;
}

std::vector<GatewayRequest> QuoteGateway::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<GatewayRequest> QuoteGateway::requests(std::uint32_t command) const {
  std::vector<GatewayRequest> out;
  for (auto& r : requests())
    if (r.command == command) out.push_back(r);
  return out;
}

bool QuoteGateway::wait_for_requests(std::size_t count, std::chrono::milliseconds cap) const {
  const auto give_up = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < give_up) {
    if (requests().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look after the deadline, so a request that arrived during the final sleep counts and
  // a zero cap still checks once.
  return requests().size() >= count;
}

bool QuoteGateway::send_raw(std::string bytes) {
  auto ids = server_.connection_ids();
  if (ids.empty()) return false;
  return server_.send_binary(ids.back(), std::move(bytes));
}

bool QuoteGateway::push(std::uint32_t command, std::string body, bool gzip) {
  return send_raw(push_bytes(command, body, gzip));
}

bool QuoteGateway::respond(std::uint32_t command, std::uint32_t id, GatewayAnswer answer) {
  return send_raw(response_bytes(command, id, answer));
}

// Twelve fixed bytes come before the body: header 1, command 1, id 4, status 1, two zero bytes,
// body length 3. The length is that of the body as sent, so it is taken after compression.
std::string QuoteGateway::response_bytes(std::uint32_t command, std::uint32_t id, const GatewayAnswer& answer) {
  const std::string body = answer.gzip ? encode_body(Encoding::gzip, answer.body) : answer.body;
  std::string out;
  out.push_back(static_cast<char>(answer.gzip ? 0x22 : 0x02));
  put(out, answer.command.value_or(command), 1);
  put(out, id, 4);
  put(out, answer.status, 1);
  put(out, 0, 2);
  put(out, body.size(), 3);
  out += body;
  return out;
}

std::string QuoteGateway::push_bytes(std::uint32_t command, std::string_view body, bool gzip) {
  const std::string payload = gzip ? encode_body(Encoding::gzip, body) : std::string(body);
  std::string out;
  out.push_back(static_cast<char>(gzip ? 0x23 : 0x03));
  put(out, command, 1);
  put(out, 0, 2);
  put(out, payload.size(), 3);
  out += payload;
  return out;
}

std::string QuoteGateway::error_body(std::uint64_t code, std::string_view msg) {
  std::string out;
  // A zero code or an empty message is left out, as protobuf does with default values, so
  // error_body(0, "") is empty.
  if (code != 0) {
    out.push_back(0x08);
    put_varint(out, code);
  }
  if (!msg.empty()) {
    out.push_back(0x12);
    put_varint(out, msg.size());
    out += msg;
  }
  return out;
}

std::optional<GatewayRequest> QuoteGateway::read_request(std::string_view b) {
  // The fixed part is 1 + 1 + 4 + 2 + 2 + 3 = 13 bytes, which keeps the reads below in range. Only
  // the low four bits of the first byte are compared.
  if (b.size() < 13 || (static_cast<std::uint8_t>(b[0]) & 0x0F) != 1) return std::nullopt;
  GatewayRequest r;
  r.command = static_cast<std::uint32_t>(get(b, 1, 1));
  r.id = static_cast<std::uint32_t>(get(b, 2, 4));
  r.timeout_ms = static_cast<std::uint16_t>(get(b, 6, 2));
  const std::size_t metadata_len = get(b, 8, 2);
  const std::size_t body_len = get(b, 10, 3);
  // With 5 bytes of metadata and 10 of body the packet needs 28 bytes. Bytes beyond the declared
  // lengths are ignored.
  if (b.size() < 13 + metadata_len + body_len) return std::nullopt;
  r.metadata = std::string(b.substr(13, metadata_len));
  r.body = std::string(b.substr(13 + metadata_len, body_len));
  return r;
}

std::vector<WsAction> QuoteGateway::on_frame(const WsFrame& frame) {
  if (frame.kind != WsFrame::Kind::binary) return {};
  auto request = read_request(frame.payload);
  if (!request) return {};
  request->connection_id = frame.connection_id;
  // Starts as the default answer, which stays when the command has no rule; a silent rule replaces
  // it with nullopt. The request is recorded in either case, and before the answer is returned, so
  // a client that has its answer can rely on requests() containing the request.
  std::optional<GatewayAnswer> rule = GatewayAnswer{};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
    if (auto it = rules_.find(request->command); it != rules_.end()) rule = it->second;
  }
  if (!rule) return {};
  return {WsAction::binary(response_bytes(request->command, request->id, *rule))};
}

}  // namespace mc::testing
