// Store benchmark: filtered and unfiltered k-NN through VectorStore on a
// Gaussian mixture with three metadata fields, against an exact filtered scan
// with the same kernels in the same run:
//  1. recall@10, QPS with one caller thread, QPS of the batch search on the
//     pool, and which path served each query, per filter selectivity;
//  2. insert throughput: one set_batch of every record, then batches of new
//     ids into the indexed store (call time and the merge that follows), and
//     single sets;
//  3. bytes per record: RSS growth and the store's own breakdown.
// One run; a readable table plus one JSON line per figure. --quick uses
// 100,000 records instead of 1,000,000.
// `--sweep DIR` instead runs the filtered ef sweep on the synthetic set of
// bench/data.py that bench/filtered_peers.py writes into DIR (which also
// prints hnswlib's side on the same files): recall@10 and one-query QPS per
// ef for its 10 % and 1 % filters, with the graph as one mutable segment
// built by the run and as a frozen segment saved once in DIR and mapped
// (--mutable-only, --frozen-only; --dims, --ef and --runs take lists/counts).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_bench_common.h"
#include "src/distance/ops.h"
#include "src/util/pool.h"
#include "src/vector/hnsw/filtered_search.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"
#include "src/vorb/store/persistence.h"

#ifndef VORBIX_BENCH_FLAGS
// Fallback for builds that do not define the macro on the command line. The text is only printed,
// in the header lines of both modes, so that a result can be traced to its compile flags.
#define VORBIX_BENCH_FLAGS "unknown"
#endif

namespace {

using vorbix::BatchItem;
using vorbix::MetadataFilter;
using vorbix::SearchResult;
using vorbix::Vector;
using vorbix::VectorStore;
using vorbix::VectorStoreOptions;
using vorbix::side_bench::cpu_model;
using vorbix::side_bench::median;
using vorbix::side_bench::seconds_since;
using vorbix::util::Json;
using Clock = std::chrono::steady_clock;

// Dimension of the generated vectors in the main benchmark. The sweep takes its dimensions from
// --dims and does not read this constant.
constexpr std::size_t kDims = 128;
// Shared by both modes. The sweep's ground truth files must hold exactly this many ids per query,
// so changing it calls for new files as well.
constexpr std::size_t kK = 10;
constexpr std::size_t kCenters = 64;
// Category numbers are stored in a uint8_t, so this must not exceed 256.
constexpr std::size_t kCategories = 20;
// Enters only the printed HNSW floor figure. It is not passed to the store, so it has to be kept
// equal to the store's default by hand.
constexpr uint64_t kM = 16;

// Reads the first two fields of /proc/self/statm, total and resident size, both counted in pages,
// and scales the second. With 4096-byte pages, 1000 resident pages give 4,096,000 bytes. If the
// file cannot be read the result is 0.
std::size_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Prints one self-contained JSON object per figure. The strings go in without escaping, so labels
// must not contain quotes or backslashes. Values keep six significant digits: 1234567 is written
// as 1.23457e+06.
void json_line(const char* figure, const std::string& label, double value, const char* unit) {
  std::printf(
      "{\"bench\":\"store_search\",\"figure\":\"%s\",\"case\":\"%s\",\"value\":%.6g,"
      "\"unit\":\"%s\"}\n",
      figure, label.c_str(), value, unit);
}

// The data set: vectors from a fixed-seed Gaussian mixture; the metadata
// drawn independently of the vectors.
struct Mixture {
  std::vector<float> centers;
  // One generator supplies the centers and then every drawn vector, so the data depend on the
  // order of the draws: records first, then queries, then the later batches. An extra draw
  // anywhere changes all the vectors after it.
  std::mt19937_64 rng{42};
  std::normal_distribution<float> normal;

  Mixture() : centers(kCenters * kDims) {
    for (float& c : centers) c = normal(rng);
  }
  // Picks a center at random and adds noise with a standard deviation of 0.5 to each coordinate,
  // half the spread of the centers themselves. Writes exactly kDims floats, so the caller must
  // provide that much room.
  void draw(float* out) {
    const std::size_t c = rng() % kCenters;
    for (std::size_t d = 0; d < kDims; ++d) out[d] = centers[c * kDims + d] + 0.5f * normal(rng);
  }
};

// Column-wise records: entry i of each metadata column belongs to the kDims floats starting at i *
// kDims. It remains the benchmark's own copy, which the exact scan reads after the store has
// consumed its items.
struct Records {
  std::vector<float> vectors;  // n x kDims
  std::vector<uint32_t> bucket;
  std::vector<uint8_t> category;
  std::vector<uint8_t> active;
};

// Metadata come from a generator of their own, with three draws per record in a fixed order. The
// same seed therefore gives the same buckets whatever the vectors are, and reordering the three
// lines would change every filter's matches.
Records make_records(Mixture& mixture, std::size_t n, uint64_t meta_seed) {
  Records r;
  r.vectors.resize(n * kDims);
  r.bucket.resize(n);
  r.category.resize(n);
  r.active.resize(n);
  std::mt19937_64 meta(meta_seed);
  for (std::size_t i = 0; i < n; ++i) {
    mixture.draw(&r.vectors[i * kDims]);
    // Buckets are uniform over 0 to 999, so the filter "bucket < t" admits about t / 10 percent of
    // the records: 500 gives half of them, 10 gives 1 %.
    r.bucket[i] = static_cast<uint32_t>(meta() % 1000);
    r.category[i] = static_cast<uint8_t>(meta() % kCategories);
    r.active[i] = static_cast<uint8_t>(meta() & 1);
  }
  return r;
}

// Copies the records first to first + count - 1 into batch items. Ids use the absolute index i,
// not the position in the batch: with prefix "r", record 42 becomes "r42", which is the form
// exact_answers writes and recall compares.
std::vector<BatchItem> items_of(const Records& r, std::size_t first, std::size_t count,
                                const std::string& prefix) {
  std::vector<BatchItem> items;
  items.reserve(count);
  for (std::size_t i = first; i < first + count; ++i) {
    const float* v = &r.vectors[i * kDims];
    items.push_back(BatchItem{prefix + std::to_string(i), Vector{std::vector<float>(v, v + kDims)},
                              Json{{"bucket", r.bucket[i]},
                                   {"category", "cat" + std::to_string(r.category[i])},
                                   {"active", r.active[i] != 0}}});
  }
  return items;
}

// The same condition is held in two forms: the store sees only the filter, the exact scan only
// bucket_below. Both must admit the same records, or the recall of the case means nothing.
struct Case {
  std::string label;
  std::optional<MetadataFilter> filter;
  uint32_t bucket_below;  // the records it admits: bucket < this (1000: all)
};

// Reference answers of one case, indexed by query. The ids run from nearest to farthest; matches
// counts all the records the filter admits, which is usually far more than the ids kept.
struct Truth {
  std::vector<std::vector<std::string>> ids;  // per query, at most kK
  std::vector<std::size_t> matches;
};

// The exact answers of every case, in one pass over the records per query.
std::vector<Truth> exact_answers(const Records& r, const std::vector<std::vector<float>>& queries,
                                 const std::vector<Case>& cases) {
  const std::size_t n = r.bucket.size();
  std::vector<Truth> truth(cases.size());
  // Sized before the parallel loop starts. Each worker then writes only the elements of its own
  // query q, so no lock is needed and no vector is resized while others use it.
  for (Truth& t : truth) {
    t.ids.resize(queries.size());
    t.matches.resize(queries.size());
  }
  (void)vorbix::util::parallel_for(0, queries.size(), 1, [&](std::size_t q) {
    // Per case, the kK nearest so far, ascending (distance, record).
    std::vector<std::vector<std::pair<float, uint32_t>>> top(cases.size());
    std::vector<std::size_t> matches(cases.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
      // The distance is computed once per record and shared by all cases. Pairs compare by
      // distance and then by record number, so equal distances resolve to the lower record,
      // whatever the thread schedule.
      const std::pair<float, uint32_t> cand{
          vorbix::distance::l2_distance_squared(queries[q].data(), &r.vectors[i * kDims], kDims),
          static_cast<uint32_t>(i)};
      for (std::size_t c = 0; c < cases.size(); ++c) {
        if (r.bucket[i] >= cases[c].bucket_below) continue;
        ++matches[c];
        auto& t = top[c];
        // A full list takes only candidates better than its current last entry, which skips the
        // insertion for most records of a long scan. Otherwise the candidate goes into its sorted
        // place and the eleventh entry is dropped.
        if (t.size() == kK && !(cand < t.back())) continue;
        t.insert(std::upper_bound(t.begin(), t.end(), cand), cand);
        if (t.size() > kK) t.pop_back();
      }
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (const auto& [d, i] : top[c]) truth[c].ids[q].push_back("r" + std::to_string(i));
      truth[c].matches[q] = matches[c];
    }
  });
  return truth;
}

// Divides by the number of answers that exist when fewer than kK records match: with 4 matches and
// 3 of them returned, the recall is 0.75 and not 0.3. A query without any match counts as 1.0,
// which also avoids a division by zero.
double recall(const std::vector<SearchResult>& got, const std::vector<std::string>& want,
              std::size_t matches) {
  const std::size_t denominator = std::min(kK, matches);
  if (denominator == 0) return 1.0;
  std::size_t hit = 0;
  for (const SearchResult& r : got) {
    if (std::find(want.begin(), want.end(), r.id) != want.end()) ++hit;
  }
  return static_cast<double>(hit) / static_cast<double>(denominator);
}


// ---- the filtered ef sweep (--sweep DIR) ----

template <typename T>
std::vector<T> read_raw(const std::string& path) {
  // Opened at the end so that tellg gives the file size. A file that cannot be opened yields an
  // empty vector, which run_sweep reports as an error. Bytes beyond the last whole element are
  // ignored: 10 bytes read as floats give 2 values.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const auto bytes = static_cast<std::size_t>(in.tellg());
  std::vector<T> out(bytes / sizeof(T));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(T)));
  return out;
}

struct SweepFilter {
  std::string name;   // the file suffix of its ground truth
  std::string label;  // as printed
  MetadataFilter filter;
};

// The calling thread's CPU time: on a shared machine it moves less with the
// load than the wall clock does (the sweep searches on the calling thread).
double thread_cpu_seconds() {
  // Whole seconds plus nanoseconds: 2 s and 500,000,000 ns give 2.5. Only the difference between
  // two calls on the same thread is meaningful.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Median QPS (wall clock and thread CPU time) of `runs` passes of one query per call, and the recall of the
// first pass against the ground truth ids (k per query).
void sweep_case(const VectorStore& store, const std::vector<std::vector<float>>& queries,
                const std::vector<int32_t>& truth, const SweepFilter& f, uint64_t ef, int runs,
                const std::string& tag) {
  std::vector<double> qps, cpu_qps;
  std::size_t hit = 0;
  // The counters outlive a case, so they are cleared here; otherwise this case would also report
  // the paths taken by the ones before it.
  vorbix::hnsw::filter_path_counters() = {};
  for (int run = 0; run < runs; ++run) {
    const double cpu_start = thread_cpu_seconds();
    const auto start = Clock::now();
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto hits = store.search_with_options(queries[q], kK, &f.filter, ef, std::nullopt);
      if (!hits) {
        std::fprintf(stderr, "search failed: %s\n", hits.error().message().c_str());
        std::exit(1);
      }
      // Later passes only add timings. Counting their hits as well would push the recall above 1,
      // since the denominator covers one pass.
      if (run != 0) continue;
      for (const SearchResult& r : *hits) {
        const int32_t id = std::stoi(r.id);
        // The truth file is one flat array with kK ids per query, so query 3 owns the entries 30
        // to 39. run_sweep has checked the array's length before this pointer is formed.
        const int32_t* want = &truth[q * kK];
        if (std::find(want, want + kK, id) != want + kK) ++hit;
      }
    }
    qps.push_back(static_cast<double>(queries.size()) / seconds_since(start));
    cpu_qps.push_back(static_cast<double>(queries.size()) / (thread_cpu_seconds() - cpu_start));
  }
  const auto paths = vorbix::hnsw::filter_path_counters();
  const double r = static_cast<double>(hit) / static_cast<double>(queries.size() * kK);
  // The path counts cover all runs and are divided by their number: 3000 graph walks over 3 runs
  // of 1000 queries print as 1000, meaning that every query took the graph.
  std::printf("%-13s %-6s %4llu %9.4f %8.0f %8.0f %6llu %7llu %8llu\n", tag.c_str(),
              f.label.c_str(), static_cast<unsigned long long>(ef), r, median(qps), median(cpu_qps),
              static_cast<unsigned long long>(paths.graph / runs),
              static_cast<unsigned long long>(paths.post_filter / runs),
              static_cast<unsigned long long>(paths.exhaustive_fallback / runs));
  json_line("sweep_recall_at_10", tag + "/" + f.name + "/ef" + std::to_string(ef), r, "fraction");
  json_line("sweep_qps_single", tag + "/" + f.name + "/ef" + std::to_string(ef), median(qps),
            "queries/s");
  json_line("sweep_qps_single_cpu", tag + "/" + f.name + "/ef" + std::to_string(ef),
            median(cpu_qps), "queries/cpu-s");
}

// The records of the sweep in one set_batch: ids "0", "1", ..., metadata as
// bench/data.py gives it.
std::optional<VectorStore> build_sweep_store(const std::vector<float>& data, std::size_t d) {
  const std::size_t n = data.size() / d;
  VectorStore store = VectorStoreOptions::build({}).value();
  std::vector<BatchItem> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* v = &data[i * d];
    items.push_back(BatchItem{std::to_string(i), Vector{std::vector<float>(v, v + d)},
                              Json{{"cat", static_cast<int64_t>(i % 10)}, {"rare", static_cast<int64_t>(i % 100)}}});
  }
  if (!store.set_batch(std::move(items))) {
    std::fprintf(stderr, "set_batch failed\n");
    return std::nullopt;
  }
  return store;
}

// For each dimension, loads the files, makes the layouts asked for and runs every filter and ef on
// them. The first missing file or failed step ends the whole sweep with 1, so dimensions already
// finished have printed their figures and later ones are not tried.
int run_sweep(const std::string& dir, const std::vector<std::size_t>& dims_list,
              const std::vector<uint64_t>& efs, int runs, bool mutable_too, bool frozen_too) {
  for (const std::size_t d : dims_list) {
    const std::string dd = std::to_string(d);
    const std::vector<float> data = read_raw<float>(dir + "/data_" + dd + ".f32");
    const std::vector<float> qdata = read_raw<float>(dir + "/queries_" + dd + ".f32");
    if (data.empty() || qdata.empty()) {
      std::fprintf(stderr, "no data files for %zu dimensions in %s (run bench/filtered_peers.py)\n",
                   d, dir.c_str());
      return 1;
    }
    const std::size_t n = data.size() / d;
    std::vector<std::vector<float>> queries;
    for (std::size_t q = 0; q < qdata.size() / d; ++q) {
      queries.emplace_back(qdata.begin() + static_cast<std::ptrdiff_t>(q * d),
                           qdata.begin() + static_cast<std::ptrdiff_t>((q + 1) * d));
    }
    std::vector<SweepFilter> filters;
    // Rows have cat = i % 10 and rare = i % 100, so cat 3 selects one row in ten and rare 7 one in
    // a hundred. The values must be the ones the truth files were computed for.
    filters.push_back({"cat", "10%", MetadataFilter::eq("cat", Json(3))});
    filters.push_back({"rare", "1%", MetadataFilter::eq("rare", Json(7))});
    std::vector<std::vector<int32_t>> truth;
    for (const SweepFilter& f : filters) {
      truth.push_back(read_raw<int32_t>(dir + "/truth_" + dd + "_" + f.name + ".i32"));
      // Guards the pointer arithmetic in sweep_case, which reads kK ids for each query without
      // further checks. It also catches files written for another k or another number of queries.
      if (truth.back().size() != queries.size() * kK) {
        std::fprintf(stderr, "bad ground truth file for %s\n", f.name.c_str());
        return 1;
      }
    }

    // The frozen layout is a store saved once in DIR and mapped by every run:
    // each run and build searches the same graph, so their recalls agree.
    const std::string saved = dir + "/store_" + dd + ".vorb";
    // The presence of the manifest alone decides: the first run builds and saves the store, later
    // runs go straight to opening it. This happens before the clock below starts, so the printed
    // build time does not include it.
    if (frozen_too && !std::filesystem::exists(saved + ".segments/manifest.json")) {
      auto built = build_sweep_store(data, d);
      if (!built) return 1;
      auto persisted = vorbix::persist_store(std::move(*built), saved);
      if (!persisted || !vorbix::flush_store(*persisted)) {
        std::fprintf(stderr, "saving %s failed\n", saved.c_str());
        return 1;
      }
    }
    const auto start = Clock::now();
    std::optional<VectorStore> built;
    if (mutable_too) {
      built = build_sweep_store(data, d);
      if (!built) return 1;
    } else {
      // With only the frozen layout wanted, an empty store stands in so that the variable has a
      // value to start from. It is never searched: the loop below replaces it first.
      built = VectorStoreOptions::build({}).value();
    }
    VectorStore store = std::move(*built);
    std::printf("\n%zu x %zu: built in %.1f s; %zu queries, k %zu, %d runs per point\n", n, d,
                seconds_since(start), queries.size(), kK, runs);
    std::printf("%-13s %-6s %4s %9s %8s %8s %6s %7s %8s\n", "segment", "filter", "ef",
                "recall@10", "QPS", "CPU QPS", "graph", "postflt", "fallback");
    // Layout 0 is the mutable segment, 1 the frozen one. Both flags give 0 then 1, --mutable-only
    // gives just 0 and --frozen-only just 1. The order matters, since opening the saved store
    // overwrites the one built above.
    for (int layout = mutable_too ? 0 : 1; layout < (frozen_too ? 2 : 1); ++layout) {
      if (layout == 1) {
        auto opened = vorbix::open_store(saved);
        if (!opened) {
          std::fprintf(stderr, "opening %s failed: %s\n", saved.c_str(),
                       opened.error().message().c_str());
          return 1;
        }
        store = std::move(*opened);
      }
      const std::string tag = (layout == 0 ? "mutable" : "frozen") + std::string("/d") + dd;
      for (std::size_t f = 0; f < filters.size(); ++f) {
        for (const uint64_t ef : efs) sweep_case(store, queries, truth[f], filters[f], ef, runs, tag);
      }
    }
  }
  return 0;
}


// Splits at commas and treats the terminating zero as a last comma, so the final number is not
// lost. Empty parts are skipped: "10,,40," gives 10 and 40. Each remaining part must be a number
// that std::stoull accepts.
std::vector<uint64_t> parse_list(const char* text) {
  std::vector<uint64_t> out;
  std::string part;
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!part.empty()) out.push_back(std::stoull(part));
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, so that a long run shows its progress in a file too.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = false;
  const char* sweep_dir = nullptr;
  std::vector<uint64_t> sweep_dims = {128, 384};
  std::vector<uint64_t> sweep_efs = {10, 20, 40, 100};
  int sweep_runs = 3;
  bool sweep_frozen = true;
  bool sweep_mutable = true;
  for (int i = 1; i < argc; ++i) {
    // An option that needs a value but comes last matches none of the branches and is ignored, as
    // unknown arguments are; its default then stays in force.
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--sweep") == 0 && has_value) {
      sweep_dir = argv[++i];
    } else if (std::strcmp(argv[i], "--dims") == 0 && has_value) {
      sweep_dims = parse_list(argv[++i]);
    } else if (std::strcmp(argv[i], "--ef") == 0 && has_value) {
      sweep_efs = parse_list(argv[++i]);
    } else if (std::strcmp(argv[i], "--runs") == 0 && has_value) {
      // std::atoi returns 0 for text that is no number. At least one run is needed because
      // sweep_case divides by the count and takes medians over the runs.
      sweep_runs = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--mutable-only") == 0) {
      sweep_frozen = false;
    } else if (std::strcmp(argv[i], "--frozen-only") == 0) {
      sweep_mutable = false;
    }
  }
  // The sweep is a mode of its own: it returns here, and neither --quick nor anything below has an
  // effect on it.
  if (sweep_dir != nullptr) {
    std::printf("store_search --sweep: CPU %s; flags: %s\n", cpu_model().c_str(),
                VORBIX_BENCH_FLAGS);
    const std::vector<std::size_t> dims(sweep_dims.begin(), sweep_dims.end());
    return run_sweep(sweep_dir, dims, sweep_efs, sweep_runs, sweep_mutable, sweep_frozen);
  }
  const std::size_t n = quick ? 100'000 : 1'000'000;
  // Ten of these batches are inserted later, which adds as many records as the first build did: 10
  // x 100,000 new ones onto 1,000,000.
  const std::size_t batch = quick ? 10'000 : 100'000;
  const std::size_t n_queries = 1000;
  const int threads = vorbix::util::pool_concurrency();

  std::printf("store_search: %zu records x %zu dims, %zu queries, k %zu%s\n", n, kDims, n_queries,
              kK, quick ? " (quick)" : "");
  std::printf("CPU: %s; pool threads: %d; flags: %s\n", cpu_model().c_str(), threads,
              VORBIX_BENCH_FLAGS);
  // Fixed text, not read from the store. It has to be edited together with the defaults that
  // VectorStoreOptions::build({}) applies.
  std::printf("store: m 16, ef_construction 100, ef_search 100, L2\n\n");

  const std::size_t rss_start = rss_bytes();
  Mixture mixture;
  Records records = make_records(mixture, n, 7);
  std::vector<std::vector<float>> queries(n_queries, std::vector<float>(kDims));
  // Drawn after the records from the same mixture, so the queries are new points of the same
  // distribution and not copies of stored vectors.
  for (auto& q : queries) mixture.draw(q.data());
  // Raw size of the benchmark's own copy; the 2 stands for the one-byte category and active
  // columns. At 128 dimensions this is 512 + 6 = 518 bytes per record, or 518 MB for a million.
  const std::size_t data_bytes =
      records.vectors.size() * sizeof(float) + records.bucket.size() * (sizeof(uint32_t) + 2);

  // ---- build ----
  VectorStore store = VectorStoreOptions::build({}).value();
  std::size_t rss_before = 0;
  double build_s = 0.0;
  {
    // The baseline is taken before the batch's items exist: they are consumed
    // by the call, and what stays resident afterwards is the store's.
    malloc_trim(0);
    rss_before = rss_bytes();
    std::vector<BatchItem> items = items_of(records, 0, n, "r");
    const auto start = Clock::now();
    auto slots = store.set_batch(std::move(items));
    build_s = seconds_since(start);
    if (!slots) {
      std::fprintf(stderr, "set_batch failed: %s\n", slots.error().message().c_str());
      return 1;
    }
  }
  // Hands freed heap pages back to the system, so that the memory of the consumed items is not
  // counted as growth of the store.
  malloc_trim(0);
  const std::size_t rss_after = rss_bytes();
  std::printf("%-44s %12.0f vectors/s (%.1f s)\n", "set_batch into an empty store",
              static_cast<double>(n) / build_s, build_s);
  json_line("insert_rate", "set_batch_empty", static_cast<double>(n) / build_s, "vectors/s");

  // ---- memory ----
  const vorbix::RecordStoreMemory table = store.parts().records.memory_usage();
  const double per = static_cast<double>(n);
  const double index_bytes = static_cast<double>(store.parts().metadata_index.memory_bytes());
  const double graph_bytes = static_cast<double>(store.parts().segments->total_memory());
  // The sizes are unsigned, so a resident size that shrank would wrap around to a huge number; it
  // is reported as 0 instead.
  const double rss_growth =
      static_cast<double>(rss_after > rss_before ? rss_after - rss_before : 0);
  std::printf("\nbytes per record\n");
  std::printf("  %-40s %10.1f\n", "RSS growth over the build", rss_growth / per);
  std::printf("  %-40s %10.1f\n", "vector arena", table.vector_bytes / per);
  std::printf("  %-40s %10.1f\n", "ids and id map", table.id_bytes / per);
  std::printf("  %-40s %10.1f\n", "metadata values", table.metadata_bytes / per);
  std::printf("  %-40s %10.1f\n", "slot flags and bitmaps", table.slot_bytes / per);
  std::printf("  %-40s %10.1f\n", "metadata index", index_bytes / per);
  std::printf("  %-40s %10.1f\n", "graph (total_memory)", graph_bytes / per);
  // Per record, 4 bytes for each of d float coordinates plus 2m links of 4 bytes each: 4 x 128 + 8
  // x 16 = 640 bytes. It is a yardstick for the measured figures above it.
  std::printf("  %-40s %10.1f\n", "single-copy HNSW floor 4d + 8m",
              static_cast<double>(4 * kDims + 8 * kM));
  std::printf("  (process RSS: %.0f MB at start, %.0f MB now; benchmark data %.0f MB)\n",
              rss_start / 1e6, rss_after / 1e6, data_bytes / 1e6);
  json_line("bytes_per_record", "rss_growth", rss_growth / per, "bytes");
  json_line("bytes_per_record", "vector_arena", table.vector_bytes / per, "bytes");
  json_line("bytes_per_record", "ids", table.id_bytes / per, "bytes");
  json_line("bytes_per_record", "metadata_values", table.metadata_bytes / per, "bytes");
  json_line("bytes_per_record", "metadata_index", index_bytes / per, "bytes");
  json_line("bytes_per_record", "graph", graph_bytes / per, "bytes");
  json_line("bytes_per_record", "hnsw_floor", static_cast<double>(4 * kDims + 8 * kM), "bytes");

  // ---- search ----
  std::vector<Case> cases;
  // Must stay first, because the ratio printed at the end takes its unfiltered rate from case 0.
  // The bound 1000 lies above every bucket, so the exact scan admits all records.
  cases.push_back({"unfiltered", std::nullopt, 1000});
  for (uint32_t t : {500u, 100u, 10u, 1u}) {
    cases.push_back({"lt_" + std::to_string(t), MetadataFilter::lt("bucket", t), t});
  }
  // Admits the same records as lt_10 but is written as a negation, so a difference between the two
  // rows comes from how the filter is evaluated and not from its selectivity.
  cases.push_back(
      {"not_gte_10 (predicate)", MetadataFilter::not_(MetadataFilter::gte("bucket", 10)), 10});
  const auto truth_start = Clock::now();
  const std::vector<Truth> truth = exact_answers(records, queries, cases);
  std::printf("\nexact filtered scan for the reference answers: %.1f s on the pool\n",
              seconds_since(truth_start));

  std::vector<Vector> batch_queries;
  for (const auto& q : queries) batch_queries.push_back(Vector{q});
  std::printf("\n%-24s %9s %11s %11s %8s %8s %9s %8s\n", "case", "recall@10", "QPS 1 thr",
              "QPS batch", "graph", "postflt", "fallback", "exact");
  double unfiltered_qps = 0.0, one_percent_qps = 0.0;
  bool recall_ok = true;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    // A null pointer means no filter. Otherwise it points into the cases vector, which must not
    // grow while this loop runs.
    const MetadataFilter* filter = cases[c].filter ? &*cases[c].filter : nullptr;
    vorbix::hnsw::filter_path_counters() = {};
    vorbix::store_search_counters() = {};
    // Slow paths (the graph's exhaustive pass on a large graph) would take
    // hours over every query: after a probe of 20 queries, a case projected
    // beyond 60 s per pass runs on a prefix of the queries.
    std::size_t used = n_queries;
    double recall_sum = 0.0;
    std::vector<double> single_qps;
    int passes = 0;
    for (int pass = 0; pass < 3; ++pass) {
      const auto start = Clock::now();
      for (std::size_t q = 0; q < used; ++q) {
        auto hits = store.search_with_options(queries[q], kK, filter, std::nullopt, std::nullopt);
        if (!hits) {
          std::fprintf(stderr, "search failed: %s\n", hits.error().message().c_str());
          return 1;
        }
        if (pass == 0) recall_sum += recall(*hits, truth[c].ids[q], truth[c].matches[q]);
        // Decided once, after 20 queries of the first pass. If they took 4 s, the full pass is
        // projected at 200 s and used becomes 1000 x 60 / 200 = 300. The running loop tests the
        // new bound at once, so all passes cover the same prefix; at least 20 queries remain.
        if (pass == 0 && q == 19 && used == n_queries) {
          const double projected = seconds_since(start) / 20.0 * static_cast<double>(n_queries);
          if (projected > 60.0) {
            used = std::max<std::size_t>(
                20, static_cast<std::size_t>(static_cast<double>(n_queries) * 60.0 / projected));
          }
        }
      }
      const double elapsed = seconds_since(start);
      single_qps.push_back(static_cast<double>(used) / elapsed);
      ++passes;
      // A pass of more than 20 s is not repeated. The median then rests on fewer passes, and the
      // count in passes keeps the path figures correct.
      if (elapsed > 20.0) break;
    }
    // Copied before the batch searches start, so that their queries do not enter the counts shown
    // for the single-thread passes.
    const auto paths = vorbix::hnsw::filter_path_counters();
    const auto store_paths = vorbix::store_search_counters();
    // The same prefix of queries as in the single-thread passes, so that the two rates of a row
    // describe the same work.
    const std::span<const Vector> batch_part(batch_queries.data(), used);
    std::vector<double> batch_qps;
    for (int pass = 0; pass < 3; ++pass) {
      const auto start = Clock::now();
      auto outcomes =
          store.search_batch_with_filter(batch_part, kK, filter, std::nullopt, std::nullopt);
      const double elapsed = seconds_since(start);
      batch_qps.push_back(static_cast<double>(used) / elapsed);
      (void)outcomes;
      if (elapsed > 20.0) break;
    }
    const double r = recall_sum / static_cast<double>(used);
    const double qps = median(single_qps);
    const double bqps = median(batch_qps);
    // Counters cover every single-thread pass; reported per query.
    const auto per_pass = [&](uint64_t v) {
      return static_cast<unsigned long long>(v / static_cast<uint64_t>(passes));
    };
    // Unfiltered graph searches are taken from the store's counters. For filtered cases this stays
    // 0, and the graph column shows the filter path counter alone.
    const uint64_t unfiltered_graph = filter == nullptr ? store_paths.graph_searches : 0;
    if (used < n_queries) {
      std::printf("(%s: measured on the first %zu queries)\n", cases[c].label.c_str(), used);
    }
    std::printf("%-24s %9.4f %11.1f %11.1f %8llu %8llu %9llu %8llu\n", cases[c].label.c_str(), r,
                qps, bqps, per_pass(paths.graph + unfiltered_graph), per_pass(paths.post_filter),
                per_pass(paths.exhaustive_fallback),
                per_pass(store_paths.exact_scans + store_paths.filtered_exact_scans));
    json_line("recall_at_10", cases[c].label, r, "fraction");
    json_line("qps_single_thread", cases[c].label, qps, "queries/s");
    json_line("qps_batch_pool", cases[c].label, bqps, "queries/s");
    // Filtered walks only, unlike the table's graph column, which also adds the unfiltered graph
    // searches.
    json_line("path_graph_walk", cases[c].label, per_pass(paths.graph), "queries");
    json_line("path_post_filter", cases[c].label, per_pass(paths.post_filter), "queries");
    json_line("path_exhaustive_fallback", cases[c].label, per_pass(paths.exhaustive_fallback),
              "queries");
    json_line("path_store_exact_scan", cases[c].label,
              per_pass(store_paths.exact_scans + store_paths.filtered_exact_scans), "queries");
    if (c == 0) unfiltered_qps = qps;
    // Found by its label, so renaming the lt_10 case would leave the rate at 0 and the ratio with
    // it. Ten buckets of 1000 make this the 1 % filter.
    if (cases[c].label == "lt_10") one_percent_qps = qps;
    // The 0.95 target applies to filtered cases; the unfiltered recall is printed but does not
    // affect the verdict.
    if (filter != nullptr && r < 0.95) recall_ok = false;
  }
  const double ratio = unfiltered_qps > 0 ? one_percent_qps / unfiltered_qps : 0.0;
  std::printf(
      "\n1%% / unfiltered QPS (one thread): %.3f (target >= 0.5: %s); filtered recall "
      ">= 0.95 everywhere: %s\n",
      ratio, ratio >= 0.5 ? "met" : "MISSED", recall_ok ? "met" : "MISSED");
  json_line("qps_ratio_1pct_to_unfiltered", "lt_10", ratio, "ratio");
  std::printf(
      "(graph = filtered graph walks, or unfiltered graph searches; postflt = post-filter; "
      "fallback = the graph's exhaustive pass; exact = the store's exact scan)\n");

  // ---- batches of new ids into the indexed store ----
  std::printf("\n10 batches of %zu new ids into the indexed store\n", batch);
  std::printf("%-8s %12s %14s %10s\n", "batch", "call s", "merge wait s", "frozen");
  // Continues the mixture's random stream, so these vectors are new ones around the same centers,
  // and seed 9 gives them metadata of their own.
  Records more = make_records(mixture, batch * 10, 9);
  std::vector<double> call_times;
  for (int b = 0; b < 10; ++b) {
    // The prefix keeps every id distinct from the "r" ids already stored and from the other
    // batches, so the calls insert and never overwrite. In quick mode batch 1 starts with
    // "n1_10000".
    std::vector<BatchItem> items =
        items_of(more, static_cast<std::size_t>(b) * batch, batch, "n" + std::to_string(b) + "_");
    const auto start = Clock::now();
    auto slots = store.set_batch(std::move(items));
    const double call = seconds_since(start);
    if (!slots) {
      std::fprintf(stderr, "set_batch failed: %s\n", slots.error().message().c_str());
      return 1;
    }
    const auto merge_start = Clock::now();
    // Waiting here measures the merge apart from the call and keeps it from running into the
    // timing of the next batch.
    store.drain_pending_merge();
    const double merge = seconds_since(merge_start);
    call_times.push_back(call);
    std::printf("%-8d %12.3f %14.3f %10llu\n", b, call, merge,
                static_cast<unsigned long long>(store.parts().segments->frozen_count()));
    json_line("batch_call_seconds", "batch_" + std::to_string(b), call, "s");
    json_line("batch_merge_wait_seconds", "batch_" + std::to_string(b), merge, "s");
  }
  // Based on the call times alone; the merge waits are reported separately and do not lower this
  // rate.
  std::printf("median batch rate: %.0f vectors/s\n",
              static_cast<double>(batch) / median(call_times));
  json_line("insert_rate", "set_batch_indexed_median",
            static_cast<double>(batch) / median(call_times), "vectors/s");

  // ---- single sets ----
  {
    // A fresh store, so that the single sets are not measured against the large one filled above.
    // The items are made before the clock starts, which leaves only the set calls in the timing.
    VectorStore single = VectorStoreOptions::build({}).value();
    const std::size_t count = quick ? 5'000 : 20'000;
    std::vector<BatchItem> items = items_of(records, 0, count, "s");
    const auto start = Clock::now();
    for (BatchItem& item : items) {
      if (!single.set(item.id, item.vector.data, std::move(item.metadata))) {
        std::fprintf(stderr, "set failed\n");
        return 1;
      }
    }
    const double s = seconds_since(start);
    // The time per set is the inverse of the rate in microseconds: 20,000 sets in 2 s are 10,000
    // sets/s, or 100 us each.
    std::printf("\n%-44s %12.0f sets/s (%zu sets, %.1f us each)\n", "single set, in-memory store",
                static_cast<double>(count) / s, count, 1e6 * s / static_cast<double>(count));
    json_line("insert_rate", "single_set", static_cast<double>(count) / s, "sets/s");
  }
  return 0;
}
