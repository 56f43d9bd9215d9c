/*
 * Runs zlib over a compressed body in rounds, each adding room to the output, until the stream
 * ends, fails or outgrows the cap. zlib's return codes and messages are mapped to a small fixed
 * set of error texts.
 */
#include "engine/ws/binary/packets/gzip.h"

#include <charconv>

#include <fmt/format.h>
#include <zlib.h>

#include "engine/config/build_settings.h"

namespace engine::ws::binary::packets {

// Worked out on the first call and kept for the life of the process.
std::size_t gzip_inflate_limit() {
  static const std::size_t limit = [] {
    constexpr std::size_t fallback = std::size_t{64} << 20;
    auto text = config::build_setting("binary_gzip_inflate_limit");
    if (!text) return fallback;
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
    // Overflow, trailing characters ("64M") and zero all give the fallback.
    if (ec != std::errc() || end != text->data() + text->size() || v == 0) return fallback;
    return v;
  }();
  return limit;
}

std::expected<std::string, std::string> inflate_gzip(std::string_view compressed, std::size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper and refuse a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::unexpected(std::string("corrupt deflate stream"));
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  std::string out;
  // Grow from a modest start; never reserve from anything the sender claims.
  std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(compressed.size() * 4, 256), limit + 1);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  for (;;) {
    const std::size_t before = out.size();
    // One byte beyond the cap is allowed for, so a body of exactly `limit` bytes can finish while
    // a longer one is noticed. Room is therefore at least 1 in each round.
    const std::size_t room = std::min(chunk, limit + 1 - before);
    out.resize(before + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(before + room - zs.avail_out);
    if (out.size() > limit) return std::unexpected(fmt::format("inflated body exceeds {} bytes", limit));
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_DATA_ERROR) {
      const std::string_view msg = zs.msg ? zs.msg : "";
      if (msg == "incorrect header check" || msg == "unknown compression method" || msg == "unknown header flags set")
        return std::unexpected(std::string("invalid gzip header"));
      if (msg == "incorrect data check" || msg == "incorrect length check")
        return std::unexpected(std::string("gzip checksum mismatch"));
      return std::unexpected(std::string("corrupt deflate stream"));
    }
    // No progress and no input left means the stream stopped early; empty input ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return std::unexpected(std::string("gzip stream truncated"));
    if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected(std::string("corrupt deflate stream"));
    chunk = std::min<std::size_t>(chunk * 2, std::size_t{1} << 22);
  }
}

}  // namespace engine::ws::binary::packets
