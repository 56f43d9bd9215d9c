// Counter parse, hash and compare against the same work on std::string, and SubscriptionStore
// replace of 1000 counters against a plain string-keyed store. Each pair runs in the same process;
// the ratios (ours / baseline) are printed at the end, with the allocations per iteration.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include <fmt/format.h>

#include "engine/components/stock/counter.h"
#include "engine/components/stock/subscription_store.h"

namespace {

// Every operator new of the process is counted, so a benchmark can report its allocations.
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// The replacements pair malloc with free themselves; GCC's inliner sees only the new/free pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough because the count is a plain tally; no other data is handed between
  // threads through it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new came from malloc, so both forms of delete must hand it
// back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using engine::components::stock::Counter;
using engine::components::stock::parse_counter;
using engine::components::stock::SubscriptionStore;
using engine::components::stock::SubTypes;

// A mix of the ids the engine sees: short stock ids and long option ids.
const std::vector<std::string> kTexts = {
    "ST/HK/700",   "ST/US/AAPL", "IX/HK/HSI", "ETF/US/SPY",       "ST/SH/600519",
    "st/hk/9988",  "ST/US/brk.b", "WT/HK/12345", "OP/US/AAPL240621C190000", "OP/HK/TCH240628C400000",
};

// The baseline keeps the same facts in a std::string.
struct StringCounter {
  std::string text;
  // Offsets of the two slashes in text: "ST/HK/700" gives first = 2 and second = 5.
  std::size_t first = 0;
  std::size_t second = 0;
};

bool parse_string_counter(std::string_view in, StringCounter& out) {
  const std::size_t first = in.find('/');
  if (first == std::string_view::npos) return false;
  const std::size_t second = in.find('/', first + 1);
  // Every refusal comes before the first write to out, so a failed parse leaves it as it was.
  if (second == std::string_view::npos || in.size() > 32) return false;
  out.text.assign(in);
  // Upper-cases ASCII letters up to the second slash only: "st/hk/9988" becomes "ST/HK/9988",
  // while "ST/US/brk.b" keeps its lower-case "brk.b".
  for (std::size_t i = 0; i < second; ++i) {
    if (out.text[i] >= 'a' && out.text[i] <= 'z') out.text[i] = static_cast<char>(out.text[i] - 32);
  }
  out.first = first;
  out.second = second;
  return true;
}

// Call this after the timed loop, with before read just ahead of it. The difference is
// process-wide, so allocations on other threads would be charged to the benchmark too.
void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_iter"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_CounterParse(benchmark::State& state) {
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    auto c = parse_counter(kTexts[i++ % kTexts.size()]);
    benchmark::DoNotOptimize(c);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_CounterParse);

void BM_StringParse(benchmark::State& state) {
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    // Reusing one object would keep its text's capacity, and the allocations of the longer option
    // ids would vanish from the count.
    StringCounter c;  // a fresh value each time, as a parsed id is
    benchmark::DoNotOptimize(parse_string_counter(kTexts[i++ % kTexts.size()], c));
    benchmark::DoNotOptimize(c);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_StringParse);

// The parse result is dereferenced unchecked, so every entry of kTexts must be one that
// parse_counter accepts.
std::vector<Counter> counters() {
  std::vector<Counter> out;
  for (const auto& t : kTexts) out.push_back(*parse_counter(t));
  return out;
}

// Takes the text back from parsed counters, so that the string benchmarks work on the same ids as
// the Counter ones.
std::vector<std::string> strings() {
  std::vector<std::string> out;
  for (const auto& c : counters()) out.emplace_back(c.text());
  return out;
}

void BM_CounterHash(benchmark::State& state) {
  const auto cs = counters();
  std::size_t i = 0;
  // Read after the inputs are built, so that their allocations stay out of the result.
  const auto before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<Counter>{}(cs[i++ % cs.size()]));
  report_allocations(state, before);
}
BENCHMARK(BM_CounterHash);

void BM_StringHash(benchmark::State& state) {
  const auto ss = strings();
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string>{}(ss[i++ % ss.size()]));
  report_allocations(state, before);
}
BENCHMARK(BM_StringHash);

void BM_CounterCompare(benchmark::State& state) {
  const auto cs = counters();
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    const Counter& a = cs[i % cs.size()];
    // With ten texts the two indices never meet (i = 0 pairs 0 with 3, i = 1 pairs 1 with 0), so
    // equality is tested on different ids. Another list length can change that: with eleven, i = 5
    // would pair 5 with itself.
    const Counter& b = cs[(i * 7 + 3) % cs.size()];
    ++i;
    benchmark::DoNotOptimize(a == b);
    benchmark::DoNotOptimize(a < b);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_CounterCompare);

void BM_StringCompare(benchmark::State& state) {
  const auto ss = strings();
  std::size_t i = 0;
  const auto before = g_allocations.load();
  for (auto _ : state) {
    const std::string& a = ss[i % ss.size()];
    const std::string& b = ss[(i * 7 + 3) % ss.size()];
    ++i;
    benchmark::DoNotOptimize(a == b);
    benchmark::DoNotOptimize(a < b);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_StringCompare);

// Two overlapping sets of 1000 counters; each iteration moves one owner from one to the other
// while a second owner holds half of them.
struct ReplaceSets {
  // a holds the ids 10000 to 10999 and b 10500 to 11499, so 500 are shared and each move drops 500
  // and brings in 500.
  std::vector<Counter> a, b;
  std::vector<std::string> a_text, b_text;
  ReplaceSets() {
    for (int i = 0; i < 1500; ++i) {
      const Counter c = *parse_counter(fmt::format("ST/HK/{}", 10000 + i));
      if (i < 1000) {
        a.push_back(c);
        a_text.emplace_back(c.text());
      }
      if (i >= 500) {
        b.push_back(c);
        b_text.emplace_back(c.text());
      }
    }
  }
};

void BM_SubscriptionReplace1000(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the sets are built once.
  static const ReplaceSets sets;
  SubscriptionStore store;
  std::vector<engine::components::stock::SubscriptionEntry> other;
  // Every second counter of a: 250 of these 500 are also in b, the other 250 are not.
  for (std::size_t i = 0; i < sets.a.size(); i += 2) other.push_back({sets.a[i], SubTypes::LIST});
  store.add("other", other);
  // The first iteration fills an empty "pf" with a; from then on the sets alternate, so no replace
  // repeats the set already held.
  bool flip = false;
  for (auto _ : state) {
    auto changes = store.replace("pf", flip ? sets.b : sets.a, SubTypes::BASIC);
    benchmark::DoNotOptimize(changes);
    flip = !flip;
  }
}
BENCHMARK(BM_SubscriptionReplace1000);

// The plain way: string keys, and the union recomputed from every owner for each touched counter.
class StringSubscriptionStore {
 public:
  struct Changes {
    std::vector<std::pair<std::string, std::uint16_t>> subscribe, unsubscribe;
  };
  // The owner's mask is merged first, since union_of reads owners_; bits from earlier adds stay,
  // whereas replace sets the mask afresh.
  void add(const std::string& owner, const std::string& counter, std::uint16_t mask) {
    owners_[owner][counter] |= mask;
    union_[counter] = union_of(counter);
  }
  Changes replace(const std::string& owner, const std::vector<std::string>& counters, std::uint16_t mask) {
    Changes out;
    // A copy, since the owner's entry is overwritten below; an owner not seen before starts out
    // empty.
    std::map<std::string, std::uint16_t> old = owners_[owner];
    std::map<std::string, std::uint16_t> next;
    for (const auto& c : counters) next[c] = mask;
    // Must come before the loop that calls union_of, or after would still be worked out from the
    // old set.
    owners_[owner] = next;
    // Used as a set of keys: counters from the old and new sets, each visited once even when in
    // both.
    std::map<std::string, bool> touched;
    for (const auto& [c, m] : old) touched[c] = true;
    for (const auto& [c, m] : next) touched[c] = true;
    for (const auto& [c, _] : touched) {
      const std::uint16_t before = union_[c];
      const std::uint16_t after = union_of(c);
      union_[c] = after;
      // Only changed bits are reported. If "pf" drops a counter at 0x3 that "other" holds at 0x1,
      // before is 0x3 and after 0x1, so 0x2 is unsubscribed and nothing subscribed.
      if (after & ~before) out.subscribe.emplace_back(c, after & ~before);
      if (before & ~after) out.unsubscribe.emplace_back(c, before & ~after);
    }
    return out;
  }

 private:
  // Looks through every owner on each call, so a replace costs touched counters times owners; an
  // unheld counter gives 0.
  std::uint16_t union_of(const std::string& counter) const {
    std::uint16_t u = 0;
    for (const auto& [_, masks] : owners_) {
      auto it = masks.find(counter);
      if (it != masks.end()) u |= it->second;
    }
    return u;
  }
  std::map<std::string, std::map<std::string, std::uint16_t>> owners_;
  // The union as of the last change, which replace compares against; counters nobody holds any
  // more stay with a mask of 0.
  std::map<std::string, std::uint16_t> union_;
};

void BM_StringSubscriptionReplace1000(benchmark::State& state) {
  static const ReplaceSets sets;
  StringSubscriptionStore store;
  // Same layout as the SubscriptionStore run: "other" holds every second counter of a_text while
  // "pf" moves.
  for (std::size_t i = 0; i < sets.a_text.size(); i += 2) store.add("other", sets.a_text[i], 0x1);
  bool flip = false;
  for (auto _ : state) {
    auto changes = store.replace("pf", flip ? sets.b_text : sets.a_text, 0x3);
    benchmark::DoNotOptimize(changes);
    flip = !flip;
  }
}
BENCHMARK(BM_StringSubscriptionReplace1000);

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so whatever remains for the next check is unknown
  // and ends the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter(bench::RatioReporter::Clock::real);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These names must match the registered functions, since the results are looked up by them.
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_CounterParse", "BM_StringParse"},
      {"BM_CounterHash", "BM_StringHash"},
      {"BM_CounterCompare", "BM_StringCompare"},
      {"BM_SubscriptionReplace1000", "BM_StringSubscriptionReplace1000"},
  };
  std::printf("\nratio (ours / std::string baseline, lower is faster):\n");
  for (const auto& [ours, base] : pairs) {
    const double ratio = reporter.ratio(ours, base);
    if (ratio == 0) continue;
    std::printf("  %-28s %8.3f   (%.1f ns vs %.1f ns", ours, ratio, reporter.time(ours), reporter.time(base));
    bool counted = false;
    // The replace benchmarks record no allocation counter, so counted decides whether that part is
    // printed. Only the first of the pair is checked, so both must report it or neither.
    const double allocs = reporter.counter(ours, "allocs_per_iter", &counted);
    if (counted) std::printf(", allocations/iter %.2f vs %.2f", allocs, reporter.counter(base, "allocs_per_iter"));
    std::printf(")\n");
  }
  benchmark::Shutdown();
  return 0;
}
