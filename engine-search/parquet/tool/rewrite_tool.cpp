// Test tool: rewrites a Parquet file as the security-list refresh does, so independent readers
// can check our output. Usage: parquet_rewrite_tool IN OUT [key=value | key]...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine-search/parquet/writer.h"

int main(int argc, char** argv) {
  using namespace engine_search::parquet;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IN OUT [key=value | key]...\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<KeyValue> entries;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos)
      entries.push_back({arg, std::nullopt});
    else
      entries.push_back({arg.substr(0, eq), arg.substr(eq + 1)});
  }
  std::vector<std::uint8_t> output;
  try {
    rewrite_parquet_file(input, output, std::move(entries));
  } catch (const ParquetError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output.size()));
  return out ? 0 : 1;
}
