// Fuzz target: the binary socket's packet reader and the gzip inflater.
//
// Checks beyond "no crash": a packet that reads holds exactly the metadata and body lengths its
// fields claim; a request re-encodes to the message's bytes up to the end of its body; every
// refusal is one of the reader's texts; the inflater never returns more than its cap and refuses
// only with its own texts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/ws/binary/packets/gzip.h"
#include "engine/ws/binary/packets/packet.h"

namespace {

namespace p = engine::ws::binary::packets;
constexpr std::size_t inflate_cap = 1 << 16;

void check(bool ok) {
  if (!ok) std::abort();
}

bool known_reader_error(std::string_view e) {
  return e.starts_with("Parse error: Could not match enum variant id = ") || e.starts_with("Not enough data, need ");
}

bool known_inflate_error(std::string_view e) {
  return e == "invalid gzip header" || e == "corrupt deflate stream" || e == "gzip checksum mismatch" ||
         e == "gzip stream truncated" || e.starts_with("inflated body exceeds ");
}

template <class P>
void check_lengths(const P& packet) {
  check(packet.metadata.size() == packet.metadata_len);
  check(packet.body.size() == packet.body_len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  auto read = p::read_packet(message);
  if (!read) {
    check(known_reader_error(read.error()));
  } else {
    std::visit([](const auto& packet) { check_lengths(packet); }, read->packet);
    if (const auto* request = std::get_if<p::RequestPacketOwned>(&read->packet); request && data[0] == 0x01) {
      auto again = p::encode_request_packet(request->command, request->id, request->metadata, request->body,
                                            std::chrono::milliseconds(request->timeout_in_ms));
      check(again.has_value());
      check(message.substr(0, again->size()) == *again);
    }
  }
  // The inflater sees the whole input, so gzip headers from the corpus reach it unwrapped.
  auto inflated = p::inflate_gzip(message, inflate_cap);
  if (inflated) check(inflated->size() <= inflate_cap);
  else check(known_inflate_error(inflated.error()));
  return 0;
}
