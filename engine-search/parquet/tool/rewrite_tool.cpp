// Test tool for the JavaScript suite that checks our Parquet files with independent readers and
// writers (tests/js/parquet_rewrite.test.js).
//   parquet_rewrite_tool IN OUT [key=value | key]...   rewrites IN as the security-list refresh does
//   parquet_rewrite_tool --records IN                   prints the `SecurityItem` records of IN as a
//                                                       JSON array of arrays, fields in record order
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine-search/parquet/writer.h"
#include "engine-search/request/security_list.h"
#include "engine/util/json/write.h"

namespace {

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int print_records(const char* path) {
  auto input = read_file(path);
  auto items = engine_search::request::read_security_list(input);
  if (!items) {
    std::fprintf(stderr, "%s\n", items.error().c_str());
    return 1;
  }
  engine::util::json::Writer w;
  w.begin_array();
  for (const auto& it : items->items()) {
    w.begin_array();
    w.string(it.counter_id.text());
    w.number(it.score);
    for (const std::string* s : {&it.type, &it.name, &it.name_en, &it.name_cn, &it.name_hk, &it.name_pinyin,
                                 &it.name_alias, &it.name_alias_zh, &it.name_alias_pinyin})
      w.string(*s);
    w.end_array();
  }
  w.end_array();
  std::string text = w.take();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace engine_search::parquet;
  if (argc == 3 && std::strcmp(argv[1], "--records") == 0) return print_records(argv[2]);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s IN OUT [key=value | key]... | --records IN\n", argv[0]);
    return 2;
  }
  auto input = read_file(argv[1]);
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
