#include "engine-search/parquet/codec.h"

#include <brotli/decode.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include "engine-search/parquet/error.h"

namespace engine_search::parquet {

std::string codec_name(Codec codec) {
  switch (codec) {
    case Codec::uncompressed: return "UNCOMPRESSED";
    case Codec::snappy: return "SNAPPY";
    case Codec::gzip: return "GZIP";
    case Codec::lzo: return "LZO";
    case Codec::brotli: return "BROTLI";
    case Codec::lz4: return "LZ4";
    case Codec::zstd: return "ZSTD";
    case Codec::lz4_raw: return "LZ4_RAW";
  }
  return "codec " + std::to_string(static_cast<int>(codec));
}

namespace {

[[noreturn]] void fail(Codec codec, const std::string& why) {
  throw ParquetError(codec_name(codec) + " page: " + why);
}

void inflate_gzip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) fail(Codec::gzip, "cannot start the decoder");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  const std::size_t size = out.size();
  std::size_t produced = 0;
  const char* error = nullptr;
  for (;;) {
    // Once the declared size is reached, one spare byte tells a page that inflates to more.
    std::uint8_t spill = 0;
    bool full = produced == size;
    z.next_out = full ? &spill : out.data() + produced;
    z.avail_out = full ? 1 : static_cast<uInt>(size - produced);
    uInt before = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (produced > size) {
      error = "inflates past the size in the page header";
      break;
    }
    if (rc == Z_STREAM_END) {
      // Several members back to back: go on with the next one, skipping trailing zero padding.
      while (z.avail_in > 0 && *z.next_in == 0) ++z.next_in, --z.avail_in;
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) {
        error = "corrupt data";
        break;
      }
      continue;
    }
    if (rc == Z_OK) continue;
    error = rc == Z_BUF_ERROR && z.avail_in == 0 ? "data cut short" : (z.msg ? z.msg : "corrupt data");
    break;
  }
  std::string why = error ? error : "";
  inflateEnd(&z);
  if (!why.empty()) fail(Codec::gzip, why);
  if (produced != size) fail(Codec::gzip, "inflated size differs from the page header");
}

}  // namespace

void decompress(Codec codec, std::span<const std::uint8_t> in, std::size_t size, std::vector<std::uint8_t>& out) {
  out.resize(size);
  switch (codec) {
    case Codec::uncompressed:
      if (in.size() != size) fail(codec, "stored size differs from the page header");
      std::copy(in.begin(), in.end(), out.begin());
      return;
    case Codec::snappy: {
      std::size_t n = 0;
      if (snappy_uncompressed_length(reinterpret_cast<const char*>(in.data()), in.size(), &n) != SNAPPY_OK)
        fail(codec, "corrupt data");
      if (n != size) fail(codec, "inflated size differs from the page header");
      if (snappy_uncompress(reinterpret_cast<const char*>(in.data()), in.size(), reinterpret_cast<char*>(out.data()),
                            &n) != SNAPPY_OK || n != size)
        fail(codec, "corrupt data");
      return;
    }
    case Codec::gzip:
      inflate_gzip(in, out);
      return;
    case Codec::zstd: {
      std::size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
      if (ZSTD_isError(n)) fail(codec, ZSTD_getErrorName(n));
      if (n != size) fail(codec, "inflated size differs from the page header");
      return;
    }
    case Codec::brotli: {
      std::size_t n = size;
      if (BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
        fail(codec, "corrupt data or larger than the page header says");
      if (n != size) fail(codec, "inflated size differs from the page header");
      return;
    }
    case Codec::lz4_raw: {
      if (in.size() > INT32_MAX || size > INT32_MAX) fail(codec, "page too large");
      int n = size == 0 && in.empty() ? 0
                                      : LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                                            reinterpret_cast<char*>(out.data()),
                                                            static_cast<int>(in.size()), static_cast<int>(size));
      if (n < 0) fail(codec, "corrupt data or larger than the page header says");
      if (static_cast<std::size_t>(n) != size) fail(codec, "inflated size differs from the page header");
      return;
    }
    case Codec::lz4:
      throw ParquetError("unsupported compression codec LZ4 (the old framing; LZ4_RAW is read)");
    case Codec::lzo:
      throw ParquetError("unsupported compression codec LZO");
  }
  throw ParquetError("unsupported compression codec " + codec_name(codec));
}

void gzip_compress(std::span<const std::uint8_t> in, int level, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw ParquetError("GZIP: cannot start the encoder");
  std::size_t start = out.size();
  out.resize(start + deflateBound(&z, in.size()) + 32);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data() + start;
  z.avail_out = static_cast<uInt>(out.size() - start);
  int rc = deflate(&z, Z_FINISH);
  std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw ParquetError("GZIP: compression failed");
  out.resize(start + produced);
}

}  // namespace engine_search::parquet
