// The security-list Parquet path against its peers: `read_security_list` of a 200,000-row list as
// the back-end writes it (SNAPPY, dictionary) and of our GZIP-6 rewrite, against parquet-wasm and
// hyparquet reading the same bytes in Node (timed by bench/parquet_peers.mjs, started here in the
// same run). Goals: both reads at least 3x faster than parquet-wasm, the rewrite to GZIP-6 within
// 150 ms. The summary rows ("| bench/parquet_bench, … | ours | baseline | ratio |") give each
// ratio in the goal's direction: how many times faster than the peer, our time over the goal.
// The list comes from the seeded generator bench/security_list_gen.mjs (Node with the npm dev
// packages); without Node the peers are skipped and only our times print.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/ratio_reporter.h"
#include "bench/source_dir.h"
#include "engine-search/parquet/writer.h"
#include "engine-search/request/security_list.h"
#include "engine/util/json/parse.h"

namespace {

namespace pq = engine_search::parquet;

std::vector<std::uint8_t> download;   // as the back-end writes it
std::vector<std::uint8_t> rewritten;  // as the refresh keeps it

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void read_download(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine_search::request::read_security_list(download));
}
void read_rewritten(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(engine_search::request::read_security_list(rewritten));
}
// CPU time of the whole process (all its threads), in milliseconds.
double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Timed on the wall clock (the rewrite packs pages on a few threads); the CPU time of all its
// threads goes beside it, since on a busy machine the wall time says more about the neighbours.
void rewrite(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    double start = process_cpu_ms();
    std::vector<std::uint8_t> out;
    pq::rewrite_parquet_file(download, out, {{"checksum", "bench"}});
    benchmark::DoNotOptimize(out);
    cpu += process_cpu_ms() - start;
  }
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(read_download)->Unit(benchmark::kMillisecond);
BENCHMARK(read_rewritten)->Unit(benchmark::kMillisecond);
BENCHMARK(rewrite)->Unit(benchmark::kMillisecond);

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto root = bench::source_dir();
  auto dir = std::filesystem::temp_directory_path() / "mc-parquet-bench";
  std::filesystem::create_directories(dir);
  auto list = dir / "security-list-200k.parquet";
  auto kept = dir / "security-list-200k-gzip.parquet";
  const std::string cd = "cd '" + root.string() + "' && ";
  if (!std::filesystem::exists(list))
    run(cd + "node bench/security_list_gen.mjs '" + list.string() + "' 200000 2>&1");
  download = read_file(list);
  if (download.empty()) {
    std::printf("parquet_bench: no list (Node and the npm dev packages are needed to generate it)\n");
    return 0;
  }
  pq::rewrite_parquet_file(download, rewritten, {{"checksum", "bench"}});
  {
    std::ofstream out(kept, std::ios::binary);
    out.write(reinterpret_cast<const char*>(rewritten.data()), static_cast<std::streamsize>(rewritten.size()));
  }
  auto rows = engine_search::request::read_security_list(download);
  std::printf("list: %zu bytes, %zu records; rewritten: %zu bytes\n", download.size(), rows ? rows->size() : 0,
              rewritten.size());

  bench::RatioReporter reporter(bench::RatioReporter::Clock::real);
  std::vector<std::string> summary;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto peers = run(cd + "node bench/parquet_peers.mjs 5 '" + list.string() + "' '" + kept.string() + "' 2>/dev/null");
  auto parsed = engine::util::json::parse(peers);
  if (!parsed || !parsed->is_object()) {
    std::printf("parquet_bench: peers did not run\n");
  } else {
    auto ours = [&](const char* name) { return reporter.time(name); };  // the benchmarks report milliseconds
    struct Row {
      const char* label;
      const char* row;
      const char* bench;
      std::filesystem::path file;
    };
    for (const Row& r : {Row{"download (SNAPPY, dictionary)", "the list as downloaded (SNAPPY, dictionary)", "read_download", list},
                         Row{"rewritten (GZIP-6)", "our GZIP-6 rewrite", "read_rewritten", kept}}) {
      const auto* times = parsed->find(r.file.string());
      if (!times) continue;
      double wasm = times->find("parquet_wasm_ms")->to_double(), hy = times->find("hyparquet_ms")->to_double();
      double mine = ours(r.bench);
      if (mine <= 0) continue;  // filtered out of this run
      std::printf("%-30s ours %8.1f ms | parquet-wasm %8.1f ms: %5.2fx faster (goal 3x) | hyparquet %8.1f ms: %6.2fx faster\n",
                  r.label, mine, wasm, wasm / mine, hy, hy / mine);
      summary.push_back(fmt::format("| bench/parquet_bench, read {} | {:.1f} ms | parquet-wasm {:.1f} ms | {:.2f}× faster (goal ≥ 3×) |",
                                    r.row, mine, wasm, wasm / mine));
    }
  }
  std::printf("rewrite to GZIP-6: %.1f ms, %.1f ms of CPU on all its threads\n", reporter.time("rewrite"),
              reporter.counter("rewrite", "cpu_ms"));
  if (reporter.time("rewrite") > 0)
    summary.push_back(fmt::format("| bench/parquet_bench, rewrite to GZIP-6 | {:.1f} ms | goal 150 ms | {:.2f}× the goal (goal ≤ 1×) |",
                                reporter.time("rewrite"), reporter.time("rewrite") / 150.0));
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  benchmark::Shutdown();
  return 0;
}
