// Value and level encodings of Parquet pages.
//
// Decoders check every count against the bytes left before they allocate and throw
// `ParquetError` on a short or malformed run; they append to their output. Bit widths above 32
// (levels, dictionary indices) and above 64 (delta blocks) are refused.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine-search/parquet/values.h"

namespace engine_search::parquet {

using Bytes = std::span<const std::uint8_t>;

// Bits needed for values up to `max_value` (0 for 0).
int bit_width_of(std::uint64_t max_value);

// RLE/bit-packed hybrid without a length prefix: `count` values.
void decode_rle_hybrid(Bytes data, int bit_width, std::size_t count, std::vector<std::uint32_t>& out);
// The deprecated BIT_PACKED level encoding: most significant bit first, `count` values; returns
// the bytes it took.
std::size_t decode_bit_packed_msb(Bytes data, int bit_width, std::size_t count, std::vector<std::uint32_t>& out);

// Each value decoder reads `count` values and returns the bytes it took.
std::size_t decode_plain(Bytes data, std::size_t count, Values& out);
std::size_t decode_delta_binary_packed(Bytes data, std::size_t count, Values& out);
std::size_t decode_delta_length_byte_array(Bytes data, std::size_t count, Values& out);
std::size_t decode_delta_byte_array(Bytes data, std::size_t count, Values& out, std::size_t max_bytes);
std::size_t decode_byte_stream_split(Bytes data, std::size_t count, Values& out);

// Encoders append to `out`.
void encode_rle_hybrid(std::span<const std::uint32_t> values, int bit_width, std::vector<std::uint8_t>& out);
void encode_plain(const Values& values, std::size_t first, std::size_t count, std::vector<std::uint8_t>& out);

}  // namespace engine_search::parquet
