// FST and term dictionary benchmark on three key sets (the words of Debian's wamerican-huge,
// 10^6 synthetic English-like terms with Zipf-distributed lengths in syllables, 10^6 u64 keys
// as 8 big-endian bytes), each beside two peers measured in the same run: a sorted
// std::vector<std::string> searched with std::lower_bound, and a
// std::unordered_map<std::string, uint64_t>.
// Measured: build throughput and size (FST bytes per key against the raw key bytes, the peers'
// heap bytes), Map::get for hits and misses (10^6 lookups in random order), TermDictionary::get,
// full-stream and ge/lt range-stream throughput and an 8-way union. Times are medians of
// --reps runs (default 5). Ratios are FST over peer; targets: get within 2x the sorted-vector
// search for hits and misses, and an FST smaller than the raw key bytes for the word sets.
// Options: --reps=N, --n=N (size of the two generated sets).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>

#include "bench/side_bench_common.h"
#include "quarnel/fst/map.h"
#include "quarnel/fst/op_builder.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary_builder.h"

namespace {

using quarnel::fst::Map;

// Heap bytes in use (malloc's count, its mapped chunks included), for the peers' memory.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

int g_reps = 5;
std::uint64_t g_sink = 0;  // keeps results alive

// Median seconds of g_reps runs of f.
double median_seconds(const std::function<void()>& f) {
  return vorbix::side_bench::median_seconds(g_reps, f);
}

std::string rate(double per_second) {
  if (per_second >= 1e6) return fmt::format("{:.2f} M/s", per_second / 1e6);
  return fmt::format("{:.0f} k/s", per_second / 1e3);
}

std::string mb(double bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

// ---- key sets ----

std::optional<std::string> wamerican_huge_path() {
  FILE* p = popen("dpkg -L wamerican-huge 2>/dev/null", "r");
  if (p == nullptr) return std::nullopt;
  char line[4096];
  std::optional<std::string> found;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string path(line);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (path.rfind("/usr/share/dict/", 0) == 0 && path.size() > 16) {
      std::ifstream f(path);
      if (f.good()) found = path;
    }
  }
  pclose(p);
  return found;
}

void sort_unique(std::vector<std::string>& keys) {
  std::sort(keys.begin(), keys.end());  // std::string compares bytewise (char_traits<char>)
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

std::vector<std::string> read_words(const std::string& path) {
  std::vector<std::string> words;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) words.push_back(line);
  }
  sort_unique(words);
  return words;
}

// English-like words: a stem of 1 to 6 syllables (the count Zipf-distributed, s = 1.2), each
// an onset, a vowel and a coda drawn by rank from Zipf-weighted inventories, then an optional
// common ending. Lengths follow from the syllable count.
std::vector<std::string> english_like(std::size_t n, std::uint64_t seed) {
  static const char* kOnsets[] = {"", "t", "s", "th", "r", "n", "l", "d", "c", "m", "p", "b",
                                  "f", "h", "g", "w", "st", "pr", "tr", "ch", "br", "cl", "sh",
                                  "gr", "v", "fl", "sp", "k", "pl", "cr", "j", "sc", "wh", "qu",
                                  "dr", "str", "fr", "bl", "y", "sl", "z", "sm", "kn", "ph"};
  static const char* kVowels[] = {"e", "a", "i", "o", "u", "ea", "ou", "ee", "ai", "io", "oo",
                                  "y", "ie", "au", "oa", "ei", "ue", "ay", "oi"};
  static const char* kCodas[] = {"", "n", "r", "s", "t", "l", "nt", "st", "d", "m", "nd", "ng",
                                 "ck", "ll", "ss", "rt", "x", "ct", "sh", "th", "mp", "rd", "ft",
                                 "lt", "nk", "ch", "pt", "sk", "rm", "rn"};
  static const char* kEndings[] = {"", "s", "ed", "ing", "er", "ly", "ion", "es", "al", "ers",
                                   "ness", "ment", "able", "ist", "ity", "ous", "ive", "ings"};
  auto zipf = [](std::size_t count, double s) {
    std::vector<double> w;
    for (std::size_t k = 1; k <= count; ++k) w.push_back(1.0 / std::pow(double(k), s));
    return std::discrete_distribution<std::size_t>(w.begin(), w.end());
  };
  std::mt19937_64 rng(seed);
  auto onset = zipf(std::size(kOnsets), 0.9);
  auto vowel = zipf(std::size(kVowels), 1.0);
  auto coda = zipf(std::size(kCodas), 0.9);
  auto ending = zipf(std::size(kEndings), 1.0);
  auto syllables = zipf(6, 1.2);
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  while (out.size() < n) {
    std::string w;
    const std::size_t count = 1 + syllables(rng);
    for (std::size_t i = 0; i < count; ++i) {
      w += kOnsets[onset(rng)];
      w += kVowels[vowel(rng)];
      w += kCodas[coda(rng)];
    }
    w += kEndings[ending(rng)];
    if (seen.insert(w).second) out.push_back(std::move(w));
  }
  sort_unique(out);
  return out;
}

std::vector<std::string> u64_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t v = rng();
    std::string k(8, '\0');
    for (int b = 0; b < 8; ++b) k[b] = static_cast<char>(v >> (8 * (7 - b)));
    out.push_back(std::move(k));
  }
  sort_unique(out);
  return out;
}

// ---- one key set ----

std::vector<std::uint8_t> build_fst(const std::vector<std::string>& keys) {
  quarnel::fst::MapBuilder builder = quarnel::fst::MapBuilder::memory();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!builder.insert(keys[i], i)) std::abort();
  }
  auto bytes = std::move(builder).into_bytes();
  if (!bytes) std::abort();
  return std::move(*bytes);
}

quarnel::TermDictionary build_dictionary(const std::vector<std::string>& keys) {
  quarnel::VecWrite out;
  auto builder = quarnel::TermDictionaryBuilder::create(out);
  std::size_t postings = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t len = 3 + i % 61;
    if (!builder->insert_key(keys[i]) ||
        !builder->insert_value(
            {static_cast<std::uint32_t>(1 + i % 9), {postings, postings + len}, {0, 0}})) {
      std::abort();
    }
    postings += len;
  }
  if (!builder->finish()) std::abort();
  auto dict = quarnel::TermDictionary::open(quarnel::FileSlice::from(std::move(out).into_bytes()));
  if (!dict) std::abort();
  return std::move(*dict);
}

void print_line(const std::string& what, const std::string& ours, const std::string& peers) {
  fmt::print("  {:<22} {:<28} {}\n", what, ours, peers);
}

// `words`: a word set, whose FST should be smaller than its raw key bytes.
void run_set(const std::string& name, const std::vector<std::string>& keys, bool words) {
  std::size_t raw = 0;
  for (const auto& k : keys) raw += k.size();
  fmt::print("\n[{}] {} keys, {} of raw key bytes ({:.2f} bytes/key)\n", name, keys.size(),
             mb(raw), double(raw) / keys.size());
  const double n = static_cast<double>(keys.size());

  // Build and size.
  std::vector<std::uint8_t> fst_bytes;
  const double t_build = median_seconds([&] { fst_bytes = build_fst(keys); });
  std::vector<std::string> sorted;
  std::uint64_t vector_heap = 0;
  const double t_vector = median_seconds([&] {
    sorted = {};
    const std::size_t before = heap_in_use();
    std::vector<std::string> v;
    for (const auto& k : keys) v.push_back(k);
    vector_heap = heap_in_use() - before;
    sorted = std::move(v);
  });
  std::unordered_map<std::string, std::uint64_t> hash;
  std::uint64_t hash_heap = 0;
  const double t_hash = median_seconds([&] {
    hash = {};
    const std::size_t before = heap_in_use();
    std::unordered_map<std::string, std::uint64_t> h;
    for (std::size_t i = 0; i < keys.size(); ++i) h.emplace(keys[i], i);
    hash_heap = heap_in_use() - before;
    hash = std::move(h);
  });
  print_line("build", rate(n / t_build),
             fmt::format("| sorted vector {} (x{:.2f}) | hash map {} (x{:.2f})", rate(n / t_vector),
                         t_vector / t_build, rate(n / t_hash), t_hash / t_build));
  print_line("size", fmt::format("{} ({:.2f} bytes/key)", mb(fst_bytes.size()),
                                 double(fst_bytes.size()) / n),
             fmt::format("| x{:.3f} of raw keys{} | vector heap {} (x{:.3f}) | hash heap {} "
                         "(x{:.3f})",
                         double(fst_bytes.size()) / raw,
                         !words || fst_bytes.size() < raw ? "" : " (target missed)",
                         mb(vector_heap), double(fst_bytes.size()) / vector_heap, mb(hash_heap),
                         double(fst_bytes.size()) / hash_heap));

  auto map = Map::from_bytes(fst_bytes);
  if (!map) std::abort();

  // Lookups in random order: hits, and misses (a key with one byte appended that is absent).
  std::mt19937_64 rng(99);
  const std::size_t lookups = 1000000;
  std::vector<const std::string*> hits(lookups);
  for (auto& h : hits) h = &keys[rng() % keys.size()];
  std::vector<std::string> misses;
  misses.reserve(lookups);
  while (misses.size() < lookups) {
    std::string k = keys[rng() % keys.size()];
    k.push_back(static_cast<char>(0x01 + rng() % 3));
    if (!hash.contains(k)) misses.push_back(std::move(k));
  }
  auto ns = [&](double seconds) { return seconds * 1e9 / lookups; };
  auto lookup_line = [&](const char* what, auto key_at) {
    const double t_fst = median_seconds([&] {
      std::uint64_t s = 0;
      for (std::size_t i = 0; i < lookups; ++i) s += map->get(key_at(i)).value_or(7);
      g_sink += s;
    });
    const double t_lb = median_seconds([&] {
      std::uint64_t s = 0;
      for (std::size_t i = 0; i < lookups; ++i) {
        const std::string& k = key_at(i);
        auto it = std::lower_bound(sorted.begin(), sorted.end(), k);
        s += (it != sorted.end() && *it == k) ? std::uint64_t(it - sorted.begin()) : 7;
      }
      g_sink += s;
    });
    const double t_h = median_seconds([&] {
      std::uint64_t s = 0;
      for (std::size_t i = 0; i < lookups; ++i) {
        auto it = hash.find(key_at(i));
        s += it != hash.end() ? it->second : 7;
      }
      g_sink += s;
    });
    const double ratio = t_fst / t_lb;
    print_line(what, fmt::format("{:.0f} ns", ns(t_fst)),
               fmt::format("| lower_bound {:.0f} ns (x{:.2f}, target <= 2{}) | hash map {:.0f} ns "
                           "(x{:.2f})",
                           ns(t_lb), ratio, ratio <= 2.0 ? "" : ", missed", ns(t_h), t_fst / t_h));
  };
  lookup_line("Map::get hit", [&](std::size_t i) -> const std::string& { return *hits[i]; });
  lookup_line("Map::get miss", [&](std::size_t i) -> const std::string& { return misses[i]; });

  const quarnel::TermDictionary dict = build_dictionary(keys);
  const double t_dict = median_seconds([&] {
    std::uint64_t s = 0;
    for (std::size_t i = 0; i < lookups; ++i) {
      auto info = dict.get(*hits[i]);
      s += (info && *info) ? (*info)->doc_freq : 0;
    }
    g_sink += s;
  });
  print_line("TermDictionary::get", fmt::format("{:.0f} ns", ns(t_dict)),
             "| FST lookup plus term info");

  // Streams.
  const double t_stream = median_seconds([&] {
    quarnel::fst::Stream s = map->stream();
    std::uint64_t sum = 0;
    while (auto item = s.next()) sum += item->key.size() + item->value;
    g_sink += sum;
  });
  const double t_iter = median_seconds([&] {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) sum += sorted[i].size() + i;
    g_sink += sum;
  });
  print_line("full stream", rate(n / t_stream),
             fmt::format("| vector iteration {} (x{:.3f})", rate(n / t_iter), t_iter / t_stream));

  const std::size_t ranges = 2000, span = 500;
  std::vector<std::size_t> starts(ranges);
  for (auto& s : starts) s = rng() % (keys.size() - span);
  const double t_range = median_seconds([&] {
    std::uint64_t sum = 0;
    for (std::size_t s : starts) {
      quarnel::fst::Stream st = map->range().ge(keys[s]).lt(keys[s + span]).into_stream();
      while (auto item = st.next()) sum += item->value;
    }
    g_sink += sum;
  });
  const double t_range_peer = median_seconds([&] {
    std::uint64_t sum = 0;
    for (std::size_t s : starts) {
      auto lo = std::lower_bound(sorted.begin(), sorted.end(), keys[s]);
      auto hi = std::lower_bound(lo, sorted.end(), keys[s + span]);
      for (auto it = lo; it != hi; ++it) sum += std::uint64_t(it - sorted.begin());
    }
    g_sink += sum;
  });
  const double range_keys = double(ranges) * span;
  print_line("ge/lt range streams", rate(range_keys / t_range),
             fmt::format("| {} ranges of {} keys; lower_bound + iteration {} (x{:.3f})", ranges,
                         span, rate(range_keys / t_range_peer), t_range_peer / t_range));

  std::vector<Map> parts;
  {
    std::vector<std::vector<std::string>> split(8);
    for (std::size_t i = 0; i < keys.size(); ++i) split[i % 8].push_back(keys[i]);
    for (auto& part : split) {
      auto m = Map::from_bytes(build_fst(part));
      if (!m) std::abort();
      parts.push_back(std::move(*m));
    }
  }
  const double t_union = median_seconds([&] {
    quarnel::fst::OpBuilder op;
    for (const Map& m : parts) op.push(m.stream());
    quarnel::fst::Union u = std::move(op).into_union();
    std::uint64_t sum = 0;
    while (auto item = u.next()) sum += item->values.size();
    g_sink += sum;
  });
  print_line("8-way union", rate(n / t_union),
             fmt::format("| x{:.3f} of the single full stream", t_stream / t_union));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t synthetic = 1000000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--reps=", 7) == 0) g_reps = std::max(1, std::atoi(argv[i] + 7));
    if (std::strncmp(argv[i], "--n=", 4) == 0) synthetic = std::strtoull(argv[i] + 4, nullptr, 10);
  }
  fmt::print("fst_bench: {} | medians of {} runs | ratios are FST over peer\n",
             vorbix::side_bench::cpu_model(),
             g_reps);
  if (auto path = wamerican_huge_path()) {
    run_set("wamerican-huge words", read_words(*path), true);
  } else {
    fmt::print(
        "\n[wamerican-huge words] skipped: the package is not installed (make bench-deps)\n");
  }
  run_set("synthetic English-like terms", english_like(synthetic, 1), true);
  run_set("u64 keys, 8 bytes big-endian", u64_keys(synthetic, 2), false);
  return g_sink == 42 ? 1 : 0;
}
