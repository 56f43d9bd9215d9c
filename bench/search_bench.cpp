// The local security search over a generated list of 200,000 securities: the build time (one
// thread and four), p50 and p99 of a query mix (code and English prefixes, pinyin initials, one to
// four CJK characters, exact codes; usual filters; limit 30), the index's memory per row, our time
// over a plain scan of the same list that matches the same kinds of text by substring and keeps the
// best 30, and the same rows, fields and queries in a Xapian 1.4 in-memory database.
//
// The Xapian side gets the very terms our analyzers make, one prefix per field, positions on the
// positional fields, the market and product as filter terms and the prior as a value that adds to
// the relevance (Xapian cannot multiply it in); the position clauses become plain terms with the
// same boost, and phrases its phrase query. Its build time counts the analysis, as ours does.
//
// Then the work of searchPrepare on the list as the engine keeps it: the seeded 200,000-row list
// of bench/security_list_gen.mjs (Node with the npm dev packages; skipped without them) rewritten
// to GZIP-6, read with `read_security_list` and indexed on four threads, each stage timed.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#if MC_BENCH_XAPIAN
#include <xapian.h>
#endif

#include "bench/ratio_reporter.h"
#include "bench/source_dir.h"
#include "engine-search/helper/units.h"
#include "engine-search/parquet/writer.h"
#include "engine-search/request/security_list.h"
#include "engine-search/stock/search.h"
#include "engine/runtime/runtime.h"

namespace {

using engine_search::request::SecurityItem;
using engine_search::stock::StockFilter;
using engine::components::markets::Market;
using engine::components::markets::MarketCode;
using engine::components::stock::ProductType;

// The table rows printed at the end spell out 200,000, and the kept list asks its generator for
// 200000 by itself, so a change here has to be carried to those places by hand.
constexpr std::size_t kRows = 200000;

// Common CJK characters (U+4E00 up) and syllables, so names share n-grams as real names do.
std::string cjk(std::mt19937& rng) {
  // The 600 code points from U+4E00 to U+5057 all take three bytes in UTF-8, which the shifts
  // below write out: U+4E00 gives E4 B8 80. query_mix cuts Chinese names at multiples of three
  // bytes and relies on this width.
  const char32_t c = 0x4E00 + rng() % 600;
  std::string out;
  out.push_back(static_cast<char>(0xE0 | (c >> 12)));
  out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  return out;
}

// The draws take `rng() % 20`, so this list and kWords must both keep at least 20 entries, and
// entries past the twentieth would go unused.
const char* kSyllables[] = {"ba", "chen", "da", "fu", "guo", "hua", "jin", "kang", "li", "ming", "ping", "qi", "shan", "tai",
                            "wei", "xin", "yin", "zhong", "an", "bo"};
const char* kWords[] = {"alpha", "bank", "capital", "digital", "energy", "fund", "global", "holdings", "industries", "japan",
                        "kinetic", "logistics", "micro", "network", "ocean", "pharma", "quantum", "resources", "systems", "tech"};

// The fixed seed makes the list the same on each run. Each row takes its values from one generator
// in turn, so adding, removing or reordering a draw changes the rows that follow and makes timings
// hard to compare with earlier ones.
std::vector<SecurityItem> generate() {
  std::mt19937 rng(42);
  const char* markets[] = {"HK", "US", "SH", "SZ"};
  // ST stands three times among the six entries, so about half of the rows get it.
  const char* products[] = {"ST", "ST", "ST", "ETF", "WT", "IX"};
  std::vector<SecurityItem> items;
  items.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    SecurityItem it;
    const std::string market = markets[rng() % 4];
    std::string code;
    if (market == "US") {
      // A US code is one to four random letters and the row number modulo 1000: row 12345 may
      // become "QZ345". In the other markets the code is the row number itself, so no two of those
      // rows share one.
      for (int n = 1 + rng() % 4; n > 0; --n) code.push_back(static_cast<char>('A' + rng() % 26));
      code += std::to_string(i % 1000);
    } else {
      code = std::to_string(i);
    }
    // The parse result is dereferenced unchecked, so the text built here must stay in the
    // product/market/code form, such as "ST/HK/700".
    it.counter_id = *engine::components::stock::parse_counter(std::string(products[rng() % 6]) + "/" + market + "/" + code);
    it.score = static_cast<double>(rng() % 100000);
    // Characters and syllables are drawn independently, two to four of each per name. The pinyin
    // therefore has as many syllables as the name has characters but does not transcribe them.
    std::string cn, pinyin;
    for (int n = 2 + rng() % 3; n > 0; --n) {
      cn += cjk(rng);
      pinyin += std::string(pinyin.empty() ? "" : " ") + kSyllables[rng() % 20];
    }
    it.name_cn = it.name = cn;
    it.name_hk = cn;
    it.name_en = std::string(kWords[rng() % 20]) + " " + kWords[rng() % 20];
    it.name_pinyin = pinyin;
    // The shortest word has four letters, so the alias is the first three letters of the first
    // word: "bank fund" gives "ban".
    it.name_alias = it.name_en.substr(0, 3);
    items.push_back(std::move(it));
  }
  return items;
}

// The list is made on the first call and shared afterwards. main calls this before it starts a
// clock, which keeps the generation out of the build times.
const std::vector<SecurityItem>& items() {
  static const auto list = generate();
  return list;
}

// main fills this in the four-thread build loop. index() dereferences it without a check, so
// nothing may search before that loop has run.
std::shared_ptr<const engine_search::index::SearchIndex> g_index;

const engine_search::index::SearchIndex& index() { return *g_index; }

// Bytes of the heap in use, mapped blocks included.
double heap_bytes() {
  // `uordblks` leaves out the blocks that malloc maps on their own, and large arrays often land
  // there, so `hblkhd` is added. The figure covers what the whole process holds; callers take the
  // difference of two readings.
  const auto info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// This clock counts the calling thread alone, so work handed to other threads would not show in
// it.
double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Wall-clock percentiles, and the same of the thread's CPU time, which a loaded machine's
// preemptions do not inflate.
struct Percentiles {
  // All four are in microseconds.
  double p50, p99, cpu_p50, cpu_p99;
};

// Runs the whole mix five times over and times each call separately. With the 400 queries of
// query_mix that makes 2000 samples, so p50 is the sorted sample at index 1000 and p99 the one at
// index 1980. The mix must not be empty, since the percentiles index into the samples unchecked.
template <class Search>
Percentiles latencies(const std::vector<StockFilter>& mix, Search search) {
  std::vector<double> micros, cpu;
  for (int round = 0; round < 5; ++round) {
    for (const auto& f : mix) {
      // The CPU clock is read outside the wall clock's two readings, so the CPU figure also
      // carries the small cost of those readings.
      const double c0 = thread_cpu_us();
      const auto t0 = std::chrono::steady_clock::now();
      search(f);
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      cpu.push_back(thread_cpu_us() - c0);
    }
  }
  // The two lists are sorted apart, so a wall time and a CPU time at the same percentile may come
  // from different queries.
  std::sort(micros.begin(), micros.end());
  std::sort(cpu.begin(), cpu.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100], cpu[cpu.size() / 2], cpu[cpu.size() * 99 / 100]};
}

// Makes 400 queries by cycling through six kinds, so the first four kinds get 67 each and the last
// two 66. The seed is fixed, so main and both benchmarks, which each call this, work on equal
// mixes.
std::vector<StockFilter> query_mix() {
  std::mt19937 rng(7);
  std::vector<StockFilter> out;
  for (int i = 0; i < 400; ++i) {
    StockFilter f;
    // The filters name every market and product that generate() uses, so they cost time without
    // ruling out rows of the list.
    f.markets = {Market(MarketCode::HK), Market(MarketCode::US), Market(MarketCode::SH), Market(MarketCode::SZ)};
    f.products = {ProductType::ST, ProductType::ETF, ProductType::WT, ProductType::IX};
    const auto& item = items()[rng() % kRows];
    const std::string code(engine::components::stock::counter_display_code(item.counter_id).view());
    switch (i % 6) {
      // The length runs from one character to the whole code; an empty code would make the modulo
      // divide by zero.
      case 0: f.term = code.substr(0, 1 + rng() % code.size()); break;
      case 1: f.term = std::string(kWords[rng() % 20]).substr(0, 2 + rng() % 3); break;
      case 2: {
        std::string initials;
        // Two or three first letters of random syllables, drawn without regard to the chosen row,
        // so a query of this kind need not match any name.
        for (int n = 2 + rng() % 2; n > 0; --n) initials.push_back(kSyllables[rng() % 20][0]);
        f.term = initials;
        break;
      }
      // Three or six bytes, that is one or two whole characters.
      case 3: f.term = item.name_cn.substr(0, 3 * (1 + rng() % 2)); break;
      // Nine or twelve bytes, three or four characters, capped by the name: a two-character name
      // has six bytes and is taken whole.
      case 4: f.term = item.name_cn.substr(0, std::min<std::size_t>(item.name_cn.size(), 3 * (3 + rng() % 2))); break;
      default: f.term = code; f.is_code_exact_match = true; break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

void BM_LocalSearch(benchmark::State& state) {
  const auto& idx = index();
  // The mix is made before the timed loop, and the loop then walks it round and round, so the
  // reported time is an average over the kinds of query.
  const auto mix = query_mix();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine_search::stock::search_hits(idx, mix[i++ % mix.size()]));
}
// main looks up both results by the benchmark's name as a string, so renaming either function
// means changing those lookups too.
BENCHMARK(BM_LocalSearch);

// The baseline: every document checked by substring on code, English name, Chinese name and
// pinyin, scored by the popularity score, best 30 kept.
void BM_PlainScan(benchmark::State& state) {
  const auto& list = items();
  const auto mix = query_mix();
  std::size_t i = 0;
  std::vector<std::pair<double, std::uint32_t>> found;
  for (auto _ : state) {
    const StockFilter& f = mix[i++ % mix.size()];
    // Clearing keeps the capacity, so after the first few queries the scan seldom pays for
    // allocation.
    found.clear();
    for (std::uint32_t d = 0; d < list.size(); ++d) {
      const auto& it = list[d];
      const std::string_view code = it.counter_id.text();
      if (code.find(f.term) != code.npos || it.name_en.find(f.term) != std::string::npos ||
          it.name_cn.find(f.term) != std::string::npos || it.name_pinyin.find(f.term) != std::string::npos) {
        found.emplace_back(it.score, d);
      }
    }
    // The limit is lowered to the number of matches because partial_sort needs its middle to lie
    // within the range. The pairs compare by score first, and equal scores put the higher row
    // number first.
    const auto n = std::min<std::size_t>(30, found.size());
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), found.end(), std::greater<>());
    benchmark::DoNotOptimize(found.data());
  }
}
BENCHMARK(BM_PlainScan);

#if MC_BENCH_XAPIAN
// The peer: the same rows in a Xapian in-memory database.
namespace peer {

using engine_search::index::Field;

// Both build() and search() go through this function, so a term is looked up under the letter it
// was stored with. The letter keeps equal text in different fields apart: "bank" from name_en is
// stored as "Ebank". The filter terms start with X, which no field uses.
const char* prefix(Field f) {
  switch (f) {
    case Field::code: return "A";
    case Field::code2: return "B";
    case Field::name_en: return "E";
    case Field::name_cn: return "C";
    case Field::name_hk: return "H";
    case Field::name_pinyin: return "P";
    case Field::name_alias: return "L";
    case Field::name_alias_zh: return "Z";
    case Field::name_alias_pinyin: return "Q";
    default: return "";
  }
}

// Takes the terms an analyzer emits and adds them to one Xapian document. build() sets the
// document, prefix, `positions` and `base`, and clears `last` and `count` before each value, since
// the sink keeps its state from one value to the next.
struct Sink final : engine_search::index::TermSink {
  Xapian::Document* doc;
  std::string prefix;
  std::uint32_t base = 0, last = 0, count = 0;
  bool positions = false;
  std::string term_text;
  void term(std::string_view text, std::uint32_t position) override {
    term_text.assign(prefix).append(text);
    // Keeps the highest position seen rather than the latest, so the terms need not arrive in
    // order of position.
    last = std::max(last, base + position);
    ++count;
    if (positions) {
      // Moved up by one so that stored positions start at 1; distances between terms, which a
      // phrase query goes by, stay the same.
      doc->add_posting(term_text, base + position + 1);
    } else {
      doc->add_term(term_text);
    }
  }
};

// Turns each row into a document with our own schema and tokenizers, then adds the filter terms,
// the prior and the stored text. Analysis and insertion run on the calling thread.
Xapian::WritableDatabase build(const std::vector<SecurityItem>& list) {
  Xapian::WritableDatabase db(std::string(), Xapian::DB_BACKEND_INMEMORY);
  const auto schema = engine_search::index::make_schema();
  engine_search::index::TokenizerRegistry registry;
  engine_search::index::register_search_tokenizers(registry);
  engine_search::index::TermScratch scratch;
  Sink sink;
  for (const auto& item : list) {
    const auto d = engine_search::index::make_document(item);
    Xapian::Document doc;
    sink.doc = &doc;
    for (std::size_t f = 0; f < engine_search::index::kFieldCount; ++f) {
      const auto& entry = schema.fields[f];
      // Fields that are not recorded yield no terms, so their text is not analyzed here either.
      if (entry.recording == engine_search::index::Recording::none) continue;
      sink.prefix = prefix(static_cast<Field>(f));
      sink.positions = entry.recording == engine_search::index::Recording::positions;
      sink.base = 0;
      for (const std::string& value : d.texts[f]) {
        sink.last = 0;
        sink.count = 0;
        registry.find(entry.analyzer)->terms(value, sink, scratch);
        // Moves the next value of the same field past this one. If the last term sat at position
        // 3, the next value starts at 4 plus the gap. A value that gave no terms leaves the base
        // where it was.
        if (sink.count > 0) sink.base = sink.last + 1 + engine_search::index::kPositionGap;
      }
    }
    // Boolean terms add nothing to the within-document frequencies, so the filters do not change
    // the document length that the relevance uses.
    doc.add_boolean_term("XM" + std::to_string(d.market));
    doc.add_boolean_term("XP" + std::to_string(d.product));
    // The value must be in the sortable form because the posting source decodes it that way, and
    // slot 0 must match the slot main gives to that source.
    doc.add_value(0, Xapian::sortable_serialise(engine_search::index::document_prior(d.score, d.product, d.market)));
    std::string stored;
    // An absent field still gets its newline, so each document stores five lines in a fixed order.
    // search() reads this text back as the cost of fetching the hits.
    for (Field f : {Field::counter_id, Field::name, Field::name_en, Field::name_cn, Field::name_hk}) {
      const auto& v = d.texts[static_cast<std::size_t>(f)];
      stored += v.empty() ? "" : v.front();
      stored += '\n';
    }
    doc.set_data(stored);
    db.add_document(doc);
  }
  db.commit();
  return db;
}

Xapian::Query term(Field f, const std::string& text, double boost) {
  Xapian::Query q(prefix(f) + text);
  // A boost of 1 would not change the weight, so the scaling node is left out.
  return boost == 1.0 ? q : Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, q, boost);
}

// Changes only the ASCII letters; the bytes of multi-byte characters pass through unchanged.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Applies only to text made wholly of digits: "00700" becomes "700", while "0A1" stays as it is.
// For "000" the search finds no other digit, the minimum turns that into the full length, and the
// result is empty.
std::string strip_zeros(std::string text) {
  if (!text.empty() && text.front() == '0' && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    text.erase(0, std::min(text.find_first_not_of('0'), text.size()));
  }
  return text;
}

// Builds one query from the filter, takes the best 30 and reads their stored text. The return
// value is the number of bytes read, which gives the caller something to accumulate.
std::size_t search(Xapian::Enquire& enquire, Xapian::ValueWeightPostingSource& prior, const StockFilter& f) {
  std::vector<Xapian::Query> clauses;
  if (f.is_code_exact_match) {
    // An exact query looks at the code2 field alone, with the term put in lower case and its
    // leading zeros dropped.
    clauses.push_back(term(Field::code2, strip_zeros(lower(f.term)), 16));
  } else if (engine_search::helper::is_ascii(f.term)) {
    const std::string l = lower(f.term);
    clauses = {term(Field::code, l, 32), term(Field::code2, strip_zeros(l), 32), term(Field::name_en, l, 2),
               term(Field::name_alias, l, 1), term(Field::name_pinyin, l, 1), term(Field::name_alias_pinyin, l, 1)};
  } else {
    clauses = {term(Field::name_cn, f.term, 32), term(Field::name_hk, f.term, 32)};
    const auto units = engine_search::helper::split_units(f.term);
    // Several units must stand next to each other in name_alias_zh and so become a phrase; a
    // single unit needs no positions. The two name fields take the whole query text as one term in
    // either case.
    if (units.size() >= 2) {
      std::vector<Xapian::Query> phrase;
      for (const auto& u : units) phrase.emplace_back(std::string(prefix(Field::name_alias_zh)) + std::string(u.text));
      clauses.emplace_back(Xapian::Query::OP_PHRASE, phrase.begin(), phrase.end());
    } else if (units.size() == 1) {
      clauses.push_back(term(Field::name_alias_zh, f.term, 1));
    } else {
      // Without any unit there is nothing to look for. An OR over no clauses matches no document,
      // so the whole query then comes back empty.
      clauses.clear();
    }
  }
  std::vector<Xapian::Query> markets, products;
  // The numbers must come out as build() wrote them from the document's market and product, or the
  // filter would match nothing.
  for (const auto& m : f.markets) markets.emplace_back("XM" + std::to_string(static_cast<std::uint64_t>(m.code())));
  for (const auto p : f.products) products.emplace_back("XP" + std::to_string(static_cast<std::uint64_t>(p)));
  const Xapian::Query text(Xapian::Query::OP_OR, clauses.begin(), clauses.end());
  // AND_MAYBE lets the prior add weight to documents the text has matched without bringing in
  // others. A plain OR would let in documents on their prior alone.
  const Xapian::Query ranked(Xapian::Query::OP_AND_MAYBE, text, Xapian::Query(&prior));
  // A row must have one of the markets and one of the products. An empty list on either side would
  // match nothing, so both must be filled, as query_mix does.
  const Xapian::Query filter(Xapian::Query::OP_AND, Xapian::Query(Xapian::Query::OP_OR, markets.begin(), markets.end()),
                             Xapian::Query(Xapian::Query::OP_OR, products.begin(), products.end()));
  // FILTER restricts the result but takes no weight from its right side, so the ranking rests on
  // text and prior.
  enquire.set_query(Xapian::Query(Xapian::Query::OP_FILTER, ranked, filter));
  const Xapian::MSet found = enquire.get_mset(0, 30);
  std::size_t seen = 0;
  for (auto it = found.begin(); it != found.end(); ++it) seen += it.get_document().get_data().size();
  return seen;
}

}  // namespace peer
#endif

// The generated list as the refresh keeps it (GZIP-6), or nothing without Node.
std::vector<std::uint8_t> kept_list() {
  const auto dir = std::filesystem::temp_directory_path() / "mc-search-bench";
  std::filesystem::create_directories(dir);
  const auto list = dir / "security-list-200k.parquet";
  // A list left in the temporary directory by an earlier run is used again, so delete it after
  // changing the generator script.
  if (!std::filesystem::exists(list)) {
    // The script path is relative, hence the change to the source directory. The script's output
    // is thrown away; only its exit status is looked at.
    const std::string command = "cd '" + bench::source_dir().string() + "' && node bench/security_list_gen.mjs '" + list.string() + "' 200000 >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
  }
  std::ifstream in(list, std::ios::binary);
  const std::vector<std::uint8_t> download{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::uint8_t> kept;
  // A file that is missing or empty skips the rewrite and leaves the result empty, which the
  // caller takes as the sign to skip these stages.
  if (!download.empty()) engine_search::parquet::rewrite_parquet_file(download, kept, {{"checksum", "bench"}});
  return kept;
}

// searchPrepare's own work on the kept list: the read, then the index build on four threads.
void kept_list_stages() {
  const auto kept = kept_list();
  if (kept.empty()) {
    std::printf("search_bench: no generated list (Node and the npm dev packages are needed), kept-list stages skipped\n");
    return;
  }
  const auto schema = engine_search::index::make_schema();
  std::vector<double> read, build, total;
  std::size_t rows = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    // The input bytes are the same in each run, and the list is read afresh, so the five runs do
    // equal work.
    auto list = engine_search::request::read_security_list(kept);
    read.push_back(ms_since(start));
    if (!list) {
      std::printf("search_bench: the kept list does not read: %s\n", list.error().c_str());
      return;
    }
    rows = list->size();
    const auto built_at = std::chrono::steady_clock::now();
    auto index = engine_search::index::build_search_index(schema, *list, 4);
    build.push_back(ms_since(built_at));
    // Measured from the start of the read, so it spans both stages and not just the sum of their
    // two clocks.
    total.push_back(ms_since(start));
    benchmark::DoNotOptimize(index);
  }
  std::sort(read.begin(), read.end());
  std::sort(build.begin(), build.end());
  std::sort(total.begin(), total.end());
  // Joins the sorted times for printing, each rounded to a whole millisecond: 12.6 and 14.2 give
  // "13 / 14".
  auto all = [](const std::vector<double>& v) {
    std::string out;
    for (const double x : v) out += (out.empty() ? "" : " / ") + std::to_string(static_cast<int>(x + 0.5));
    return out;
  };
  std::printf("kept list of %zu rows (%zu bytes, GZIP-6): read %s ms, index build (four threads) %s ms, both %s ms\n", rows, kept.size(),
              all(read).c_str(), all(build).c_str(), all(total).c_str());
  // Index 2 of the five sorted runs is the median. Each stage is sorted by itself, so the read and
  // build shown need not add up exactly to the total.
  std::printf("| bench/search_bench, kept list of 200,000 rows: read + index build, searchPrepare's own work | %.0f ms (read %.0f, build %.0f) | "
              "goal 1000 ms | %.2f× |\n",
              total[2], read[2], build[2], total[2] / 1000);
  std::printf("| bench/search_bench, index build of the kept list's 200,000 rows, four threads | %.0f ms | goal 500 ms | %.2f× |\n", build[2],
              build[2] / 500);
}

}  // namespace

int main(int argc, char** argv) {
  (void)items();
  const auto schema = engine_search::index::make_schema();
  // Build times: one thread, then four (the caller and three of the runtime's blocking pool).
  std::vector<double> one, one_cpu, four;
  auto thread_cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  };
  for (int run = 0; run < 3; ++run) {
    // With one thread asked for, the caller's CPU clock can stand for the work of the build, and
    // comparing it with the wall time shows how much the machine interfered. The four-thread runs
    // have no such figure, since this clock does not see the helpers.
    const double cpu = thread_cpu_ms();
    auto start = std::chrono::steady_clock::now();
    (void)*engine_search::index::build_search_index(schema, items(), 1);
    one.push_back(ms_since(start));
    one_cpu.push_back(thread_cpu_ms() - cpu);
  }
  // Called ahead of the timed loop so that whatever the first call sets up is not charged to the
  // first four-thread build.
  engine::runtime::engine_runtime();
  double ours_heap = 0;
  for (int run = 0; run < 3; ++run) {
    // The old index has to go before the heap is read. Otherwise its memory would count in
    // `before`, and freeing it on assignment would cancel out most of the new one's.
    g_index.reset();
    const double before = heap_bytes();
    const auto start = std::chrono::steady_clock::now();
    g_index = *engine_search::index::build_search_index(schema, items(), 4);
    four.push_back(ms_since(start));
    // Overwritten on each run, so the last build's figure is the one reported, and that build's
    // index is the one searched below.
    ours_heap = heap_bytes() - before;
  }
  std::sort(one.begin(), one.end());
  std::sort(one_cpu.begin(), one_cpu.end());
  std::sort(four.begin(), four.end());
  std::printf("search index build of %zu rows: one thread %.1f / %.1f / %.1f ms (its CPU time %.1f / %.1f / %.1f ms), four threads %.1f / %.1f / %.1f ms "
              "(goal: under 500 ms)\n",
              kRows, one[0], one[1], one[2], one_cpu[0], one_cpu[1], one_cpu[2], four[0], four[1], four[2]);
  std::fflush(stdout);
  const double rows = static_cast<double>(kRows);
  const double ours_bytes = static_cast<double>(index().memory_usage());

  const auto mix = query_mix();
  const Percentiles ours = latencies(mix, [](const StockFilter& f) { benchmark::DoNotOptimize(engine_search::stock::search_hits(index(), f)); });
  // The same queries with a walk that scores every match, to show beside the default walk what
  // that walk saves.
  const Percentiles every = latencies(
      mix, [](const StockFilter& f) { benchmark::DoNotOptimize(engine_search::stock::search_hits(index(), f, engine_search::stock::SearchWalk::every_match)); });

  // Takes the library's own flags out of the arguments and must come before the benchmarks run.
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("index memory: %.0f bytes a row (arrays and dictionaries), %.0f bytes a row of heap\n", ours_bytes / rows, ours_heap / rows);
  std::printf("query mix p50 %.1f us, p99 %.1f us, CPU time p50 %.1f us, p99 %.1f us (goal: p99 under 200 us); scoring every match p50 %.1f us, "
              "p99 %.1f us, CPU time p99 %.1f us\n",
              ours.p50, ours.p99, ours.cpu_p50, ours.cpu_p99, every.p50, every.p99, every.cpu_p99);
  // The reporter has these times only once the benchmarks have run, so a command-line filter that
  // leaves one out also leaves this line without its figures.
  const double ratio = reporter.ratio("BM_LocalSearch", "BM_PlainScan");
  std::printf("local search over plain scan: %.4f (%.0f ns vs %.0f ns per query)\n", ratio, reporter.time("BM_LocalSearch"),
              reporter.time("BM_PlainScan"));
  // The middle of three sorted runs is the median; the last column is the time as a multiple of
  // the goal, so 250 ms prints as 0.50×.
  std::printf("| bench/search_bench, index build of 200,000 rows, four threads | %.0f ms | goal 500 ms | %.2f× |\n", four[1], four[1] / 500);
  std::printf("| bench/search_bench, index build of 200,000 rows, one thread | %.0f ms (CPU %.0f ms) | goal 500 ms | %.2f× |\n", one[1],
              one_cpu[1], one[1] / 500);
  std::printf("| bench/search_bench, query mix p50 / p99 (CPU time) | %.1f µs / %.1f µs (%.1f / %.1f) | every match scored %.1f µs / %.1f µs; goal p99 200 µs "
              "| p99 %.2f× the goal |\n",
              ours.p50, ours.p99, ours.cpu_p50, ours.cpu_p99, every.p50, every.p99, ours.p99 / 200);
  kept_list_stages();
#if MC_BENCH_XAPIAN
  double xapian_ms = 0, xapian_heap = 0;
  Percentiles xapian{};
  {
    // Our index and the list are already on the heap here, so the difference taken after the build
    // counts what the database added.
    const double before = heap_bytes();
    const auto start = std::chrono::steady_clock::now();
    Xapian::WritableDatabase db = peer::build(items());
    xapian_ms = ms_since(start);
    xapian_heap = heap_bytes() - before;
    Xapian::Enquire enquire(db);
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    // Slot 0 is where build() stores the prior.
    Xapian::ValueWeightPostingSource prior(0);
    std::size_t sink = 0;
    // The same mix and the same timing function as for our search, so the two sets of percentiles
    // compare directly.
    xapian = latencies(mix, [&](const StockFilter& f) { sink += peer::search(enquire, prior, f); });
    benchmark::DoNotOptimize(sink);
  }
  std::printf("Xapian %s in memory: build %.1f ms, %.0f bytes a row of heap, query mix p50 %.1f us, p99 %.1f us, CPU time p50 %.1f us, p99 %.1f us\n",
              Xapian::version_string(), xapian_ms, xapian_heap / rows, xapian.p50, xapian.p99, xapian.cpu_p50, xapian.cpu_p99);
  // Sets our four-thread median against a single Xapian build that runs on the calling thread.
  std::printf("| bench/search_bench, index build against Xapian 1.4 | %.0f ms | %.0f ms | %.3f× (goal ≤ 0.5×) |\n", four[1], xapian_ms,
              four[1] / xapian_ms);
  std::printf("| bench/search_bench, query p50 against Xapian 1.4 | %.1f µs | %.1f µs | %.3f× (goal ≤ 0.2×) |\n", ours.p50, xapian.p50,
              ours.p50 / xapian.p50);
  std::printf("| bench/search_bench, query p99 against Xapian 1.4 | %.1f µs | %.1f µs | %.3f× (goal ≤ 0.2×) |\n", ours.p99, xapian.p99,
              ours.p99 / xapian.p99);
  // The ratio compares heap growth with heap growth; the smaller figure from memory_usage() is
  // shown but not used in it.
  std::printf("| bench/search_bench, index memory per row against Xapian 1.4 in memory | %.0f B (heap %.0f B) | %.0f B | %.3f× (goal ≤ 1×) |\n",
              ours_bytes / rows, ours_heap / rows, xapian_heap / rows, ours_heap / xapian_heap);
#else
  std::printf("| bench/search_bench, index memory per row | %.0f B (heap %.0f B) | Xapian not built in | - |\n", ours_bytes / rows,
              ours_heap / rows);
#endif
  return 0;
}
