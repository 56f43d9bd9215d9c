/*
 * Compresses a whole body in memory, in one call, for the encoding a scripted reply asks for, and
 * names the matching header token. Gzip and deflate share one zlib routine and differ only in the
 * wrapper chosen by the window bits; Brotli has its own encoder. A compressor failure is thrown as
 * `std::runtime_error`.
 */
#include "testing/encoding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <stdexcept>

namespace mc::testing {
namespace {

std::string zlib_compress(std::string_view body, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // `deflateBound` gives the worst-case size, so a single `Z_FINISH` call can complete.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Checked after `deflateEnd`, so the stream is released on failure too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace

std::string_view encoding_token(Encoding encoding) {
  switch (encoding) {
    case Encoding::identity: return "";
    case Encoding::gzip: return "gzip";
    case Encoding::deflate: return "deflate";
    case Encoding::br: return "br";
  }
  return "";
}

std::string encode_body(Encoding encoding, std::string_view body) {
  switch (encoding) {
    case Encoding::identity:
      return std::string(body);
    case Encoding::gzip:
      // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
      return zlib_compress(body, 15 + 16);
    case Encoding::deflate:
      return zlib_compress(body, 15);
    case Encoding::br: {
      std::string out(BrotliEncoderMaxCompressedSize(body.size()) + 16, '\0');
      // Goes in as the capacity and comes back as the length written.
      std::size_t size = out.size();
      if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                 body.size(), reinterpret_cast<const uint8_t*>(body.data()), &size,
                                 reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
      out.resize(size);
      return out;
    }
  }
  return std::string(body);
}

}  // namespace mc::testing
