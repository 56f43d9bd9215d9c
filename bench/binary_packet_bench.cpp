// Binary socket packets: writing a request and reading a response with 1 KiB and 64 KiB bodies,
// each against the floor of allocating and copying the same bytes once; inflating a gzip body
// against bare zlib inflating into a buffer of the right size. Ratios are printed at the end.
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench/ratio_reporter.h"
#include "engine/ws/binary/packets/gzip.h"
#include "engine/ws/binary/packets/packet.h"
#include "testing/encoding.h"

namespace {

namespace p = engine::ws::binary::packets;

// Fills byte i with (i * 131) % 251, so the content is the same in each run and repeats only after
// 251 bytes: bytes 0, 1 and 2 are 0, 131 and 11.
std::string body_of(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131) % 251);
  return out;
}

// The first call builds the block and later calls return a reference to the same string, so the
// encode benchmark and its floor carry identical metadata.
const std::string& metadata() {
  static const std::string m = [] {
    auto block = *p::encode_metadata({{"accept-language", "en"}});
    p::append_trace_id_metadata(block, "17f2a1b2c3d4e5f600ab12cd:ab12cd:0:1");
    return block;
  }();
  return m;
}

void BM_Encode(benchmark::State& state) {
  // The body is made before the loop, so the timed part holds the packet's own work and not the
  // filling of the input.
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto packet = p::encode_request_packet(19, 7, metadata(), body, std::chrono::seconds(60));
    benchmark::DoNotOptimize(packet->data());
  }
}

void BM_EncodeFloor(benchmark::State& state) {
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    // Reserving the exact final length keeps the three appends to one allocation, which is what
    // makes this a floor. Without it the string could grow and copy its bytes again.
    out.reserve(13 + metadata().size() + body.size());
    out.append(13, '\x01');
    out.append(metadata());
    out.append(body);
    benchmark::DoNotOptimize(out.data());
  }
}

std::string response_of(std::size_t size) {
  const std::string body = body_of(size);
  // The character list keeps the zero bytes, where a plain string literal would end at the first
  // one. These nine bytes and the three length bytes below make a 12-byte prefix.
  std::string out = {'\x02', '\x13', 0, 0, 0, 7, 0, 0, 0};
  // The body length goes in as three bytes, highest first: 1024 becomes 00 04 00 and 65536 becomes
  // 01 00 00. Three bytes hold at most 16,777,215, so a larger size would lose its upper bits.
  out.push_back(static_cast<char>((body.size() >> 16) & 0xFF));
  out.push_back(static_cast<char>((body.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(body.size() & 0xFF));
  return out + body;
}

void BM_Read(benchmark::State& state) {
  const std::string message = response_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto read = p::read_packet(message);
    benchmark::DoNotOptimize(std::get<p::ResponsePacket>(read->packet).body.data());
  }
}

void BM_ReadFloor(benchmark::State& state) {
  const std::string message = response_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The 12 skips the prefix that response_of writes, so a change to that layout must be made
    // here too.
    std::string body(message.data() + 12, message.size() - 12);
    benchmark::DoNotOptimize(body.data());
  }
}

// Whole records are added until the text reaches 65536 bytes, so it ends slightly above that. Each
// record holds the text's length before it was added, 0 in the first and 44 in the second, so the
// records are not all equal.
const std::string& text_64k() {
  static const std::string t = [] {
    std::string s;
    while (s.size() < 65536) s += "{\"counter_id\":\"ST/US/AAPL\",\"last_done\":\"" + std::to_string(s.size()) + "\"},";
    return s;
  }();
  return t;
}

void BM_Inflate(benchmark::State& state) {
  const std::string gz = mc::testing::encode_body(mc::testing::Encoding::gzip, text_64k());
  for (auto _ : state) {
    auto out = p::inflate_gzip(gz, p::gzip_inflate_limit());
    benchmark::DoNotOptimize(out->data());
  }
}

void BM_InflateZlib(benchmark::State& state) {
  const std::string gz = mc::testing::encode_body(mc::testing::Encoding::gzip, text_64k());
  for (auto _ : state) {
    // The buffer is allocated inside the loop so that the floor pays for its output as well. Its
    // size is that of the original text, which lets a single inflate call finish.
    std::string out(text_64k().size(), '\0');
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    inflateInit2(&zs, 16 + MAX_WBITS);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    // Frees the state that inflateInit2 allocated in this iteration; without it each pass would
    // leak.
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
}

// The library adds the argument to the name, as in BM_Encode/1024, and main looks results up by
// that full name. A new size needs an entry in the pairs there.
BENCHMARK(BM_Encode)->Arg(1024)->Arg(65536);
BENCHMARK(BM_EncodeFloor)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Read)->Arg(1024)->Arg(65536);
BENCHMARK(BM_ReadFloor)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Inflate);
BENCHMARK(BM_InflateZlib);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const std::vector<std::pair<const char*, const char*>> pairs = {
      {"BM_Encode/1024", "BM_EncodeFloor/1024"}, {"BM_Encode/65536", "BM_EncodeFloor/65536"},
      {"BM_Read/1024", "BM_ReadFloor/1024"},     {"BM_Read/65536", "BM_ReadFloor/65536"},
      {"BM_Inflate", "BM_InflateZlib"},
  };
  std::printf("\nratio (ours / floor):\n");
  for (const auto& [ours, base] : pairs) {
    const double ratio = reporter.ratio(ours, base);
    if (ratio == 0) continue;
    std::printf("  %-18s %6.3f   (%.0f ns vs %.0f ns)\n", ours, ratio, reporter.time(ours), reporter.time(base));
  }
  return 0;
}
