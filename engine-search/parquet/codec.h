// Page compression codecs. Inflating always produces exactly the size the page header declares:
// the caller checks that size against its cap first, and a page that inflates to more or less is
// an error. The old LZ4 framing and LZO are refused by name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine-search/parquet/metadata.h"

namespace engine_search::parquet {

// "UNCOMPRESSED", "SNAPPY", … as the format names them.
std::string codec_name(Codec codec);

// Inflates `in` into `out` (resized to `size`). Throws `ParquetError`.
void decompress(Codec codec, std::span<const std::uint8_t> in, std::size_t size, std::vector<std::uint8_t>& out);

// One gzip member of `in` at `level`, appended to `out`.
void gzip_compress(std::span<const std::uint8_t> in, int level, std::vector<std::uint8_t>& out);

}  // namespace engine_search::parquet
