// Fuzz target: Parquet files from outside. Every input goes whole through open, every column,
// the row conversion and the rewrite, and its last 4096 bytes through the footer reader, under
// small limits. Beyond "no crash": a file the rewrite accepts comes out readable with the same
// security-list records as the input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine-search/parquet/reader.h"
#include "engine-search/parquet/writer.h"
#include "engine-search/request/security_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace engine_search::parquet;
  std::span<const std::uint8_t> bytes(data, size);
  ReadLimits limits;
  limits.max_page_bytes = std::size_t{1} << 20;
  limits.max_page_entries = std::size_t{1} << 16;
  limits.max_decoded_bytes = std::size_t{8} << 20;

  try {
    auto file = ParquetFile::open(bytes, limits);
    for (std::size_t g = 0; g < file.row_group_count(); ++g)
      for (std::size_t c = 0; c < file.columns().size(); ++c) {
        try {
          file.read_column(g, c);
        } catch (const ParquetError&) {
        }
      }
  } catch (const ParquetError&) {
  }

  auto tail = bytes.subspan(size > 4096 ? size - 4096 : 0);
  try {
    auto meta = read_footer(tail);
    (void)engine_search::request::file_version(meta);
  } catch (const ParquetError&) {
  }

  auto rows = engine_search::request::read_security_list(bytes, limits);
  std::vector<std::uint8_t> out;
  bool rewritten = true;
  try {
    rewrite_parquet_file(bytes, out, {{"checksum", "fuzz"}}, limits);
  } catch (const ParquetError&) {
    rewritten = false;
  }
  if (rewritten) {
    ReadLimits roomy = limits;
    roomy.max_page_bytes = std::size_t{4} << 20;  // our pages may pack differently
    roomy.max_decoded_bytes = std::size_t{64} << 20;
    roomy.max_page_entries = std::size_t{1} << 20;
    auto again = engine_search::request::read_security_list(out, roomy);
    if (!again || !rows || *again != *rows) std::abort();
  }
  return 0;
}
