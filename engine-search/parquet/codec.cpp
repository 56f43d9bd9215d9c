/*
 * Inflates one page into a buffer of exactly the declared size, and packs bytes into gzip members.
 * `decompress` sizes the output first, lets the codec's library write into it, and compares what
 * was made with that size; a mismatch or a library error leaves as `ParquetError`. Gzip pages take
 * a path of their own, since one page may hold several members. Both gzip directions draw their
 * libdeflate engines from a per-thread store, so no locking is needed between threads.
 */
#include "engine-search/parquet/codec.h"

#include <array>

#include <brotli/decode.h>
#include <libdeflate.h>
#include <lz4.h>
#include <snappy-c.h>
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
  // Reached when the value matches no enumerator: 42 becomes "codec 42", which keeps error texts
  // usable for a codec id that is not known here.
  return "codec " + std::to_string(static_cast<int>(codec));
}

namespace {

// Messages read like "GZIP page: corrupt data"; the tests check that prefix for gzip.
[[noreturn]] void fail(Codec codec, const std::string& why) {
  throw ParquetError(codec_name(codec) + " page: " + why);
}

// The deflate engines of this thread, made on first use and kept for the thread's life: making
// one costs more than a small page takes to pack.
struct DeflateTools {
  // Null until `inflate_gzip` first runs on this thread.
  libdeflate_decompressor* decompressor = nullptr;
  // A slot stays null until its level is asked for, so a thread that packs at level 6 alone makes
  // one compressor.
  std::array<libdeflate_compressor*, 13> compressors{};  // by level, 0 to 12

  DeflateTools() = default;
  // A copy would hold the same raw pointers, and both destructors would free them.
  DeflateTools(const DeflateTools&) = delete;
  DeflateTools& operator=(const DeflateTools&) = delete;
  ~DeflateTools() {
    // Unused engines are still null here, which the libdeflate free functions accept.
    libdeflate_free_decompressor(decompressor);
    for (auto* c : compressors) libdeflate_free_compressor(c);
  }
};

// The reference belongs to the calling thread and dies with it; do not hand it to another thread.
DeflateTools& deflate_tools() {
  thread_local DeflateTools tools;
  return tools;
}

// Inflates the page into `out`, already sized to what the page header declares. The page may hold
// several members back to back, each with a gzip or a zlib wrapper, and zero bytes of padding
// after the last one; together they must inflate to exactly the declared size.
void inflate_gzip(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  auto& tools = deflate_tools();
  if (!tools.decompressor && !(tools.decompressor = libdeflate_alloc_decompressor()))
    fail(Codec::gzip, "cannot start the decoder");
  const std::size_t size = out.size();
  std::size_t at = 0, produced = 0;
  // The body runs at least once, so a page of no bytes fails the length check below even when the
  // declared size is 0.
  do {
    const std::uint8_t* member = in.data() + at;
    const std::size_t left = in.size() - at;
    if (left < 2) fail(Codec::gzip, "data cut short");
    // Anything without the gzip magic is tried as zlib, whose header check turns away raw deflate
    // and stray text.
    const bool gzip = member[0] == 0x1f && member[1] == 0x8b;
    std::size_t used = 0, made = 0;
    // The `_ex` calls report how much input a member used, which is how the next one is found.
    // Each member gets just the room still free: with "ab" and "cd" declared as 3 bytes, the
    // second has 1 byte left and fails for lack of space.
    auto rc = (gzip ? libdeflate_gzip_decompress_ex : libdeflate_zlib_decompress_ex)(
        tools.decompressor, member, left, out.data() + produced, size - produced, &used, &made);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) fail(Codec::gzip, "inflates past the size in the page header");
    if (rc != LIBDEFLATE_SUCCESS) fail(Codec::gzip, "corrupt data");
    // The zeros skipped next cannot be the start of a member, as neither wrapper begins with a
    // zero byte.
    at += used;
    produced += made;
    while (at < in.size() && in[at] == 0) ++at;
  } while (at < in.size());
  // Too much output was caught in the loop, so this finds pages that inflate to too little.
  if (produced != size) fail(Codec::gzip, "inflated size differs from the page header");
}

}  // namespace

void decompress(Codec codec, std::span<const std::uint8_t> in, std::size_t size, std::vector<std::uint8_t>& out) {
  out.resize(size);
  switch (codec) {
    case Codec::uncompressed:
      // Must come before the copy, which would run past `out` if more bytes were stored than
      // declared.
      if (in.size() != size) fail(codec, "stored size differs from the page header");
      std::copy(in.begin(), in.end(), out.begin());
      return;
    case Codec::snappy: {
      std::size_t n = 0;
      // Snappy stores the inflated length at the front, so a wrong size is found before anything
      // is unpacked.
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
      // The result is either a byte count or an error code in the same type, so test for an error
      // before comparing sizes.
      std::size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
      if (ZSTD_isError(n)) fail(codec, ZSTD_getErrorName(n));
      if (n != size) fail(codec, "inflated size differs from the page header");
      return;
    }
    case Codec::brotli: {
      // Goes in as the room available and comes back as the bytes written.
      std::size_t n = size;
      if (BrotliDecoderDecompress(in.size(), in.data(), &n, out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
        fail(codec, "corrupt data or larger than the page header says");
      if (n != size) fail(codec, "inflated size differs from the page header");
      return;
    }
    case Codec::lz4_raw: {
      // LZ4 takes `int` sizes, so this has to precede the casts below.
      if (in.size() > INT32_MAX || size > INT32_MAX) fail(codec, "page too large");
      // An empty page stored as no bytes is accepted without calling LZ4, which needs at least one
      // byte of input.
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
  auto& tools = deflate_tools();
  // The level is also the array index, so it is checked first: 12 passes, 13 throws.
  if (level < 0 || level >= static_cast<int>(tools.compressors.size())) throw ParquetError("GZIP: no compression level " + std::to_string(level));
  // A reference to the slot, so a newly made compressor is kept for later calls.
  auto*& compressor = tools.compressors[static_cast<std::size_t>(level)];
  if (!compressor && !(compressor = libdeflate_alloc_compressor(level))) throw ParquetError("GZIP: cannot start the encoder");
  const std::size_t start = out.size();
  // Grows to the worst case for this input, then trims to the real length at the end; the bytes
  // before `start` are left alone.
  out.resize(start + libdeflate_gzip_compress_bound(compressor, in.size()));
  std::size_t n = libdeflate_gzip_compress(compressor, in.data(), in.size(), out.data() + start, out.size() - start);
  if (n == 0) throw ParquetError("GZIP: compression failed");
  out.resize(start + n);
}

}  // namespace engine_search::parquet
