// Sorted-string table benchmark on two key sets of 10^6 keys (column-name-like: dotted paths
// with a zero byte and a type code; term-like: English-like words), each beside a binary search
// over a sorted std::vector<std::string> measured in the same run. Measured: term_ord_or_next
// (present and absent keys), ord_to_term and locate_with_ord in ns per call (random keys and
// ordinals), a full stream in keys/s, and Dictionary::open in us at 10^6 keys and at 1,000.
// Times are medians of --reps runs (default 5). Targets: lookups within 4x the binary search;
// open in constant time, at 10^6 keys within 2x open at 1,000 keys.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/side_bench_common.h"
#include "quarnel/sstable/dictionary.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using quarnel::sstable::Dictionary;
using vorbix::side_bench::cpu_model;

// Runs per measurement, set by --reps. main clamps it to at least 1 because the shared median
// reads the middle element of the sorted times, which needs at least one sample.
int g_reps = 5;
// Every timed loop adds its results here and main reads the total at the end, so the compiler
// cannot drop the measured calls as dead code.
std::uint64_t g_sink = 0;

// Median seconds of g_reps runs of f.
double median_seconds(const std::function<void()>& f) {
  // The qualified name is needed: unqualified, it would find this one-argument wrapper instead of
  // the shared template. With an even run count the upper middle time is taken, so 4 runs give the
  // third smallest.
  return vorbix::side_bench::median_seconds(g_reps, f);
}

// Unlike assert, this also runs in builds with NDEBUG, so its argument may have side effects, as
// the insert and finish calls in table_of do.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "sstable_bench: %s failed\n", what);
    std::exit(1);
  }
}

std::vector<std::string> column_names(std::size_t n, std::uint64_t seed) {
  static const char* const kParts[] = {"attributes", "user", "metadata", "tags", "geo", "price", "created",
                                       "labels", "score", "owner", "region", "events", "items", "stats"};
  std::mt19937_64 rng(seed);
  std::set<std::string> set;
  // Duplicates collapse in the set, so the loop draws until n distinct keys exist. The set also
  // yields them in ascending byte order, which std::lower_bound in run_set relies on.
  while (set.size() < n) {
    std::string name = kParts[rng() % 14];
    const int depth = 1 + static_cast<int>(rng() % 3);
    for (int d = 0; d < depth; ++d) name += std::string(".") + kParts[rng() % 14];
    name += "_" + std::to_string(rng() % 100000);
    // The key is the path text, one zero byte and a code from 0 to 7: "user.geo_512" takes 12 + 2
    // = 14 bytes. Keys must therefore be handled by size, not as C strings.
    name.push_back('\0');
    name.push_back(static_cast<char>(rng() % 8));
    set.insert(std::move(name));
  }
  return {set.begin(), set.end()};
}

std::vector<std::string> terms(std::size_t n, std::uint64_t seed) {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ter", "an", "ing", "ex", "pro", "re", "tion",
                                           "st", "ou", "ed", "ble", "con", "ver", "al", "ly", "per", "ment"};
  std::mt19937_64 rng(seed);
  std::set<std::string> set;
  while (set.size() < n) {
    std::string term;
    const int syllables = 1 + static_cast<int>(rng() % 5);
    for (int s = 0; s < syllables; ++s) term += kSyllables[rng() % 20];
    // About one term in three gets a number from 0 to 999. Terms consist of lowercase letters and
    // digits only, which the absent queries in run_set depend on.
    if (rng() % 3 == 0) term += std::to_string(rng() % 1000);
    set.insert(std::move(term));
  }
  return {set.begin(), set.end()};
}

Bytes table_of(const std::vector<std::string>& keys) {
  quarnel::VecWrite out;
  quarnel::sstable::Writer writer = Dictionary::builder<quarnel::sstable::VoidSSTable>(out);
  for (const std::string& key : keys) check(writer.insert(key).has_value(), "insert");
  // finish() consumes the writer and must succeed before the bytes are moved out of `out`, which
  // the writer was built on.
  check(std::move(writer).finish().has_value(), "finish");
  return std::move(out).into_bytes();
}

// A view without a copy, so the string must outlive it. It carries the length, so embedded zero
// bytes stay part of the key.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

double open_us(const Bytes& table) {
  const quarnel::FileSlice slice = quarnel::FileSlice::from(table);
  // One timed run covers 2,000 opens, which spreads the clock's overhead over many calls; 4 ms for
  // a run means 2 us per open. The slice is made once, outside the timing.
  constexpr int kOpens = 2000;
  return median_seconds([&] {
           for (int i = 0; i < kOpens; ++i) {
             auto dict = Dictionary::open<quarnel::sstable::VoidSSTable>(slice);
             g_sink += dict->num_terms();
           }
         }) /
         kOpens * 1e6;
}

std::string verdict(bool held) { return held ? "held" : "MISSED"; }

void run_set(const std::string& name, const std::vector<std::string>& keys) {
  const Bytes table = table_of(keys);
  std::size_t raw = 0;
  for (const auto& key : keys) raw += key.size();
  auto dict = Dictionary::open<quarnel::sstable::VoidSSTable>(quarnel::FileSlice::from(table));
  check(dict.has_value(), "open");
  fmt::print("\n[{}] {} keys, {:.1f} MB of keys, table {:.1f} MB\n", name, keys.size(), raw / 1e6, table.size() / 1e6);

  std::mt19937_64 rng(3);
  // Queries are drawn before any timing, so random numbers and string building cost nothing in the
  // results, and both sides answer the same queries.
  constexpr std::size_t kQueries = 200000;
  std::vector<std::string> present(kQueries), absent(kQueries);
  std::vector<std::uint64_t> ordinals(kQueries);
  for (std::size_t i = 0; i < kQueries; ++i) {
    ordinals[i] = rng() % keys.size();
    present[i] = keys[ordinals[i]];
    // No generated key extends another by this byte, so the query is absent and sorts right after
    // its present key. For ordinal 7 the binary search returns 8; for the last key it returns
    // keys.size().
    absent[i] = present[i] + '\x01';
  }
  // Seconds for one pass over all queries become ns per call: 0.02 s / 200,000 * 1e9 = 100 ns.
  const auto per_call = [&](const std::function<void()>& f) { return median_seconds(f) / kQueries * 1e9; };
  const double peer_present = per_call([&] {
    for (const auto& q : present) g_sink += std::lower_bound(keys.begin(), keys.end(), q) - keys.begin();
  });
  const double peer_absent = per_call([&] {
    for (const auto& q : absent) g_sink += std::lower_bound(keys.begin(), keys.end(), q) - keys.begin();
  });
  const double t_present = per_call([&] {
    for (const auto& q : present) g_sink += dict->term_ord_or_next(bytes(q))->ordinal;
  });
  const double t_absent = per_call([&] {
    for (const auto& q : absent) g_sink += dict->term_ord_or_next(bytes(q))->ordinal;
  });
  // One buffer receives the term of every ord_to_term call.
  std::vector<std::uint8_t> key;
  const double t_ord_to_term = per_call([&] {
    for (const std::uint64_t ord : ordinals) g_sink += *dict->ord_to_term(ord, key) + key.size();
  });
  const double t_locate = per_call([&] {
    for (const std::uint64_t ord : ordinals) g_sink += *dict->sstable_index().locate_with_ord(ord);
  });
  const auto line = [&](const char* what, double ours, double peer) {
    // The bound is inclusive: 300 ns against 100 ns prints x3.00 and "held". A missed target only
    // changes the printed word, not the exit status.
    fmt::print("  {:<32} {:8.0f} ns | binary search {:6.0f} ns | x{:.2f} (target <= 4: {})\n", what, ours, peer,
               ours / peer, verdict(ours / peer <= 4.0));
  };
  line("term_ord_or_next, present keys", t_present, peer_present);
  line("term_ord_or_next, absent keys", t_absent, peer_absent);
  // The two ordinal lookups are also set against the binary search for present keys, since
  // indexing the vector by ordinal involves no search.
  line("ord_to_term", t_ord_to_term, peer_present);
  line("locate_with_ord", t_locate, peer_present);

  // Each run starts a new stream and reads it to the end, so the time includes creating the
  // stream.
  const double t_stream = median_seconds([&] {
    auto stream = dict->stream();
    while (stream->advance()) g_sink += stream->key().size();
  });
  const double t_iterate = median_seconds([&] {
    for (const auto& k : keys) g_sink += k.size();
  });
  fmt::print("  stream                           {:.1f} M keys/s | vector iteration {:.1f} M keys/s\n",
             keys.size() / t_stream / 1e6, keys.size() / t_iterate / 1e6);

  // The first 1,000 keys of a sorted list are still sorted, so they can be written as a table of
  // their own.
  const std::vector<std::string> small(keys.begin(), keys.begin() + 1000);
  const double open_large = open_us(table);
  const double open_small = open_us(table_of(small));
  fmt::print("  open                             {:.2f} us at {} keys | {:.2f} us at 1,000 | x{:.2f} (target <= 2: {})\n",
             open_large, keys.size(), open_small, open_large / open_small, verdict(open_large / open_small <= 2.0));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 1000000;
  for (int i = 1; i < argc; ++i) {
    // Arguments matching neither prefix are ignored. Text that is not a number makes atoi return
    // 0, which the clamp raises to 1.
    if (std::strncmp(argv[i], "--reps=", 7) == 0) g_reps = std::max(1, std::atoi(argv[i] + 7));
    if (std::strncmp(argv[i], "--n=", 4) == 0) n = std::strtoull(argv[i] + 4, nullptr, 10);
  }
  fmt::print("sstable_bench: {} | medians of {} runs | ratios are ours over the peer\n", cpu_model(), g_reps);
  run_set("column-name-like keys", column_names(n, 1));
  run_set("term-like keys", terms(n, 2));
  // Reading the sink here keeps its value observable. The status says nothing about whether the
  // targets were held.
  return g_sink == 42 ? 1 : 0;
}
