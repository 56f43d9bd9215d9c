// A small stand-alone driver for the fuzz targets (each defines LLVMFuzzerTestOneInput), so that
// every build can run them without libFuzzer.
//
//   json_fuzz FILE|DIR…                      run each input once (a regression run)
//   json_fuzz -seconds=60 [-dict=F] [DIR…]   mutate the inputs found in DIR… (or start from
//                                            nothing) for that long; without -seconds, when no
//                                            input is given, fuzz for 10 seconds
// Other options: -runs=N (stop after N inputs), -seed=N, -max_len=N (default 4096),
// -artifact=PATH (where the input that crashed is written, default "crash-input").
//
// When the code under test is built with -fsanitize-coverage=trace-pc, inputs that reach new code
// are kept and mutated further; otherwise the inputs are mutations of the seeds alone.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

constexpr std::size_t map_size = 1 << 16;
// Plain arrays: the coverage hook must call nothing that is itself instrumented.
std::uint8_t hits[map_size];  // this run
std::uint8_t seen[map_size];  // every run so far, as hit-count buckets
bool coverage_seen = false;

const std::vector<std::uint8_t>* current = nullptr;
const char* artifact = "crash-input";

// Writes the input being run; only async-signal-safe calls.
void dump_current() {
  if (!current) return;
  int fd = ::open(artifact, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const std::uint8_t* p = current->data();
  std::size_t left = current->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  static const char note[] = "fuzz driver: input written to the artifact file\n";
  (void)!::write(2, note, sizeof note - 1);
}

void on_signal(int sig) {
  dump_current();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::uint8_t bucket(std::uint8_t n) {
  if (n <= 3) return n;
  if (n <= 7) return 4;
  if (n <= 15) return 8;
  if (n <= 31) return 16;
  if (n <= 127) return 32;
  return 128;
}

// True when the last run reached a new place or a new hit-count bucket.
bool take_new_coverage() {
  bool fresh = false;
  for (std::size_t i = 0; i < map_size; ++i) {
    if (!hits[i]) continue;
    std::uint8_t b = bucket(hits[i]);
    if ((seen[i] & b) == 0) {
      seen[i] |= b;
      fresh = true;
    }
  }
  std::memset(hits, 0, sizeof hits);
  return fresh;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Dictionary lines in the libFuzzer form: name="token" with \\, \" and \xNN escapes.
std::vector<std::string> read_dict(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto q = line.find('"');
    auto e = line.rfind('"');
    if (line.empty() || line[0] == '#' || q == std::string::npos || e <= q) continue;
    std::string token;
    for (std::size_t i = q + 1; i < e; ++i) {
      if (line[i] == '\\' && i + 1 < e) {
        char c = line[++i];
        if (c == 'x' && i + 2 < e) {
          token.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          token.push_back(c);
        }
      } else {
        token.push_back(line[i]);
      }
    }
    out.push_back(token);
  }
  return out;
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::size_t max_len, std::vector<std::string> dict)
      : rng_(seed), max_len_(max_len), dict_(std::move(dict)) {}

  std::vector<std::uint8_t> mutate(std::vector<std::uint8_t> in, const std::vector<std::vector<std::uint8_t>>& corpus) {
    int rounds = 1 + static_cast<int>(pick(4));
    for (int r = 0; r < rounds; ++r) step(in, corpus);
    if (in.size() > max_len_) in.resize(max_len_);
    return in;
  }

 private:
  std::size_t pick(std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0; }

  void step(std::vector<std::uint8_t>& in, const std::vector<std::vector<std::uint8_t>>& corpus) {
    switch (pick(9)) {
      case 0:  // flip a bit
        if (!in.empty()) in[pick(in.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (!in.empty()) in[pick(in.size())] = static_cast<std::uint8_t>(pick(256));
        break;
      case 2:  // insert a byte
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)), static_cast<std::uint8_t>(pick(256)));
        break;
      case 3: {  // erase a range
        if (in.empty()) break;
        std::size_t at = pick(in.size());
        std::size_t n = 1 + pick(std::min<std::size_t>(16, in.size() - at));
        in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // duplicate a range
        if (in.empty()) break;
        std::size_t at = pick(in.size());
        std::size_t n = 1 + pick(std::min<std::size_t>(64, in.size() - at));
        std::vector<std::uint8_t> part(in.begin() + static_cast<std::ptrdiff_t>(at),
                                       in.begin() + static_cast<std::ptrdiff_t>(at + n));
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)), part.begin(), part.end());
        break;
      }
      case 5:
      case 6: {  // insert a dictionary token
        if (dict_.empty()) break;
        const std::string& t = dict_[pick(dict_.size())];
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)), t.begin(), t.end());
        break;
      }
      case 7: {  // splice in a piece of another input
        if (corpus.empty()) break;
        const auto& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        std::size_t at = pick(other.size());
        std::size_t n = 1 + pick(other.size() - at);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(pick(in.size() + 1)),
                  other.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      default: {  // replace a digit run with an edge number
        static const char* numbers[] = {"0", "-0", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                                        "-9223372036854775809", "1e400", "1e-400", "4.9e-324", "0.1", "2.5"};
        const char* n = numbers[pick(std::size(numbers))];
        std::size_t at = pick(in.size() + 1);
        in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), n, n + std::strlen(n));
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  std::size_t max_len_;
  std::vector<std::string> dict_;
};

void run_one(const std::vector<std::uint8_t>& input) {
  std::memset(hits, 0, sizeof hits);  // only the target's own edges count
  current = &input;
  LLVMFuzzerTestOneInput(input.data(), input.size());
  current = nullptr;
}

}  // namespace

// Called by code built with -fsanitize-coverage=trace-pc at every edge; never instrumented itself.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  auto& h = hits[(pc ^ (pc >> 16)) & (map_size - 1)];
  if (h != 255) ++h;
  coverage_seen = true;
}

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  double seconds = -1;
  std::uint64_t runs = 0, seed = static_cast<std::uint64_t>(std::random_device{}());
  std::size_t max_len = 4096;
  std::string dict_path;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      std::size_t n = std::strlen(name);
      return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
    };
    if (auto v = value("-seconds=")) seconds = std::atof(v);
    else if (auto v = value("-max_total_time=")) seconds = std::atof(v);
    else if (auto v = value("-runs=")) runs = std::strtoull(v, nullptr, 10);
    else if (auto v = value("-seed=")) seed = std::strtoull(v, nullptr, 10);
    else if (auto v = value("-max_len=")) max_len = std::strtoull(v, nullptr, 10);
    else if (auto v = value("-dict=")) dict_path = v;
    else if (auto v = value("-artifact=")) artifact = argv[i] + (v - a.c_str());
    else if (!a.empty() && a[0] == '-') std::cerr << "fuzz driver: ignoring option " << a << "\n";
    else paths.push_back(a);
  }

  std::signal(SIGSEGV, on_signal);
  std::signal(SIGABRT, on_signal);
  std::signal(SIGFPE, on_signal);
  std::signal(SIGBUS, on_signal);
  std::signal(SIGILL, on_signal);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(dump_current);

  std::vector<std::vector<std::uint8_t>> corpus;
  for (const auto& p : paths) {
    std::filesystem::path path(p);
    if (std::filesystem::is_directory(path)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::recursive_directory_iterator(path))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) corpus.push_back(read_file(f));
    } else {
      corpus.push_back(read_file(path));
    }
  }

  for (const auto& input : corpus) {
    run_one(input);
    take_new_coverage();
  }
  if (seconds < 0 && runs == 0 && !paths.empty()) {
    std::cout << "fuzz driver: ran " << corpus.size() << " inputs\n";
    return 0;
  }
  if (seconds < 0 && runs == 0) seconds = 10;
  if (corpus.empty()) corpus.push_back({});

  Mutator mutator(seed, max_len, dict_path.empty() ? std::vector<std::string>{} : read_dict(dict_path));
  std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ull);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds < 0 ? 1e9 : seconds);
  std::uint64_t done = 0;
  std::size_t kept = 0;
  while ((runs == 0 || done < runs) && std::chrono::steady_clock::now() < deadline) {
    const auto& parent = corpus[std::uniform_int_distribution<std::size_t>(0, corpus.size() - 1)(rng)];
    auto input = mutator.mutate(parent, corpus);
    run_one(input);
    ++done;
    if (take_new_coverage()) {
      corpus.push_back(std::move(input));
      ++kept;
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "fuzz driver: " << done << " inputs in " << took << " s, seed " << seed << ", coverage "
            << (coverage_seen ? "on" : "off") << ", corpus " << corpus.size() << " (" << kept << " kept), no crash\n";
  return 0;
}
