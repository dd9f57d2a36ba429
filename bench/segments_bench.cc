// Segment benchmarks, each printed as a table and as one JSON line per measurement:
//  1. open by mapping: load_mmap of a saved directory (warm and, via fadvise, cold page cache),
//     heap bytes allocated during the open, latency of the first searches after it;
//  2. fan-out: one graph split into 1, 3, 4, 8, 16 frozen segments; p50/p99 and QPS with one
//     caller thread and with one per hardware thread, recall@10 against exact search, and the
//     pool fan-out against the forced sequential one at 8 segments;
//  3. merge write amplification: batched ingest with a save after every batch, bytes written
//     through the file-system seam, merge policy on and off.
// Sizes scale with flags (--open-n, --fanout-n, --ingest-n, --dims, --batch); see usage().
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/side_bench_common.h"
#include "src/distance/ops.h"
#include "src/util/fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/segment_manager.h"

// ---- heap accounting: every allocation of the process while enabled ----
namespace {
// Total of bytes requested. Nothing is taken off when memory is freed, so it measures allocation
// traffic and not the peak in use. Atomic, because more than one thread may allocate.
std::atomic<uint64_t> g_heap_bytes{0};
}  // namespace

// Must not allocate anything itself, or counting an allocation would cause another one to count.
void vorbix::bench::count_allocation(std::size_t n) { g_heap_bytes.fetch_add(n); }

namespace {

using namespace vorbix;
using namespace vorbix::hnsw;
using Clock = std::chrono::steady_clock;

// Defaults for all three sections; `main` overwrites them from the flags before any section
// starts.
struct Options {
  uint64_t dims = 128;
  uint64_t open_n = 1000000;
  uint64_t open_segments = 8;
  uint64_t fanout_n = 400000;
  uint64_t queries = 500;
  uint64_t ingest_n = 1000000;
  uint64_t batch = 10000;
  std::string only;  // "open", "fanout" or "ingest"; empty runs all
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

using side_bench::cpu_model;
using side_bench::median;
using side_bench::percentile;

// The same arguments give the same vectors within one build. Callers use different seeds for
// stored vectors and queries, so that a query is not a copy of a stored vector.
std::vector<std::vector<float>> random_vectors(size_t n, uint64_t dims, uint64_t seed) {
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (auto& v : out) {
    for (float& x : v) x = dist(rng);
  }
  return out;
}

// The manager and the graphs handed to it both take their settings from here, so the two cannot
// drift apart.
SegmentConfig config_for(uint64_t dims) {
  return SegmentConfig::create(dims).with_params(HNSWParams::for_store(16, 100));
}

// With merging off, a manager keeps exactly the segments it was given, which is what the split
// below depends on.
MergePolicy disabled() {
  MergePolicy p;
  p.enabled = false;
  return p;
}

// A manager with the vectors split into `segments` frozen segments (slot = vector index).
SegmentManager split_manager(const std::vector<std::vector<float>>& vectors, uint64_t dims,
                             uint64_t segments) {
  SegmentManager m = *SegmentManager::with_merge_policy(config_for(dims), disabled());
  const size_t n = vectors.size();
  for (uint64_t s = 0; s < segments; ++s) {
    // Multiplying before dividing spreads the remainder and leaves no gap or overlap, since one
    // part's end is the next one's begin. For 400,000 vectors in 3 segments the bounds are 0,
    // 133,333, 266,666 and 400,000.
    const size_t begin = n * s / segments, end = n * (s + 1) / segments;
    // A copy, because the build consumes its input while the caller still needs the vectors for
    // other splits.
    std::vector<std::vector<float>> part(vectors.begin() + begin, vectors.begin() + end);
    std::vector<uint32_t> slots(end - begin);
    // Slots number the vectors across all segments. A hit's slot is therefore the index into
    // `vectors`, however many segments there are, and can be compared with the exact results
    // directly.
    for (size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<uint32_t>(begin + i);
    auto index = HNSWIndex::build_parallel(dims, config_for(dims).params, Metric::L2, false,
                                           std::move(part));
    if (!index) {
      std::fprintf(stderr, "build failed: %s\n", index.error().to_string().c_str());
      std::exit(1);
    }
    if (!m.add_frozen_from_index(std::move(*index), slots)) std::exit(1);
  }
  return m;
}

// Adds the outer braces here, so callers need not double them in their fmt format strings. The
// body is the bare list of members.
void json_line(const std::string& body) { std::printf("JSON {%s}\n", body.c_str()); }

// ---- 1. open by mapping ----

void bench_open(const Options& o) {
  std::printf("\n== open by mapping: %lu vectors x %lu dims, %lu frozen segments ==\n",
              o.open_n, o.dims, o.open_segments);
  util::TempDir tmp;
  const std::string dir = tmp.file("store.segments");
  const auto vectors = random_vectors(o.open_n, o.dims, 1);
  uint64_t record_bytes = 0;
  {
    const auto t0 = Clock::now();
    // Lives only in this block, so the manager that built the data is gone before the opens are
    // timed and they start from the saved directory alone.
    SegmentManager m = split_manager(vectors, o.dims, o.open_segments);
    const auto t1 = Clock::now();
    if (!m.save(dir)) std::exit(1);
    // The size of the node records in memory, the base for the heap percentage printed at the end.
    for (const auto& s : m.frozen_segments()) record_bytes += s->index().storage().as_bytes().size();
    std::printf("build %.1f s, save %.1f s, node records %.1f MB\n", ms(t1 - t0) / 1000,
                ms(Clock::now() - t1) / 1000, record_bytes / 1e6);
  }
  std::vector<double> warm;
  uint64_t heap = 0;
  for (int run = 0; run < 7; ++run) {
    // Reset for each run, so `heap` ends up holding the bytes of the last open and not a sum over
    // seven.
    g_heap_bytes = 0;
    vorbix::bench::g_count_allocations = true;
    const auto t0 = Clock::now();
    auto m = SegmentManager::load_mmap(dir);
    const auto t1 = Clock::now();
    // Switched off right after the open, before the growth of `warm` could be counted.
    vorbix::bench::g_count_allocations = false;
    if (!m) std::exit(1);
    warm.push_back(ms(t1 - t0));
    heap = g_heap_bytes.load();
  }
  // Cold: drop this directory's pages from the cache (no global cache drop needed).
  const auto drop_cache = [&] {
    for (const std::string& name : util::default_file_system().list_dir(dir).value_or(std::vector<std::string>{})) {
      const int fd = ::open(util::join_path(dir, name).c_str(), O_RDONLY | O_CLOEXEC);
      // A file that cannot be opened is passed over, and its pages stay in the cache.
      if (fd < 0) continue;
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  };
  std::vector<double> cold, first_searches;
  // Generated before the loop, so the work does not come between the cold open and the first
  // searches.
  const auto queries = random_vectors(100, o.dims, 99);
  for (int run = 0; run < 3; ++run) {
    // Called at the top of the run, when the previous run's manager has gone out of scope: the
    // kernel does not evict pages that are still mapped. It is outside the timed span.
    drop_cache();
    const auto t0 = Clock::now();
    auto m = SegmentManager::load_mmap(dir);
    cold.push_back(ms(Clock::now() - t0));
    if (!m) std::exit(1);
    // Only the first run searches. Its queries come straight after a cold open, so they include
    // the cost of bringing in pages that are touched for the first time.
    if (run == 0) {
      for (const auto& q : queries) {
        const auto s0 = Clock::now();
        (void)m->search(q, 10, 100);
        first_searches.push_back(ms(Clock::now() - s0));
      }
    }
  }
  // The lower bound of 1 avoids a division by zero when there are no records. With 2 MB of heap
  // for 400 MB of records this gives 0.5.
  const double heap_pct = 100.0 * heap / std::max<uint64_t>(record_bytes, 1);
  std::printf("%-28s %10s\n", "measure", "value");
  std::printf("%-28s %10.2f ms\n", "load_mmap warm (median 7)", median(warm));
  std::printf("%-28s %10.2f ms\n", "load_mmap cold (median 3)", median(cold));
  std::printf("%-28s %10.2f MB (%.3f %% of records)\n", "heap during open", heap / 1e6, heap_pct);
  std::printf("%-28s p50 %.3f ms, p99 %.3f ms, total %.1f ms\n", "first 100 searches (cold)",
              percentile(first_searches, 0.5), percentile(first_searches, 0.99),
              [&] { double t = 0; for (double x : first_searches) t += x; return t; }());
  json_line(fmt::format(
      "\"bench\": \"segments_open\", \"vectors\": {}, \"dims\": {}, \"segments\": {}, "
      "\"record_bytes\": {}, \"warm_ms_median\": {:.3f}, \"cold_ms_median\": {:.3f}, "
      "\"heap_bytes\": {}, \"heap_pct_of_records\": {:.4f}, \"first100_p50_ms\": {:.4f}, "
      "\"first100_p99_ms\": {:.4f}",
      o.open_n, o.dims, o.open_segments, record_bytes, median(warm), median(cold), heap, heap_pct,
      percentile(first_searches, 0.5), percentile(first_searches, 0.99)));
}

// ---- 2. fan-out ----

struct LatencyRun {
  // Latencies in milliseconds, as seen by the calling thread, and queries per second over the
  // whole run.
  double p50 = 0, p99 = 0, qps = 0;
};

// Runs each query once, shared out over `threads` callers, which must be at least 1.
LatencyRun run_queries(const SegmentManager& m, const std::vector<std::vector<float>>& queries,
                       int threads) {
  // One list per thread, so the workers record their times without a lock. The outer vector is not
  // resized while they run.
  std::vector<std::vector<double>> lat(threads);
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Thread t takes queries t, t + threads, t + 2 * threads and so on: with 4 threads, thread 1
      // takes 1, 5, 9. `t` is captured by value because the loop goes on changing it.
      for (size_t i = t; i < queries.size(); i += threads) {
        const auto s0 = Clock::now();
        (void)m.search(queries[i], 10, 100);
        lat[t].push_back(ms(Clock::now() - s0));
      }
    });
  }
  // The lists may be read only after all workers have finished.
  for (auto& th : pool) th.join();
  const double wall = ms(Clock::now() - t0);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  // The wall time is in milliseconds, hence the factor 1000: 500 queries in 250 ms are 2000 per
  // second. It includes starting and joining the threads.
  return {percentile(all, 0.5), percentile(all, 0.99), 1000.0 * queries.size() / wall};
}

void bench_fanout(const Options& o) {
  // `hardware_concurrency` may return 0 when the number is unknown, and `run_queries` needs at
  // least one thread.
  const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("\n== fan-out: %lu vectors x %lu dims, k 10, ef 100, %lu queries ==\n", o.fanout_n,
              o.dims, o.queries);
  const auto vectors = random_vectors(o.fanout_n, o.dims, 2);
  const auto queries = random_vectors(o.queries, o.dims, 3);
  // Exact top 10 per query.
  std::vector<std::vector<uint32_t>> truth(queries.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    std::vector<std::pair<float, uint32_t>> d(vectors.size());
    for (size_t i = 0; i < vectors.size(); ++i) {
      // The squared distance puts neighbours in the same order as the true one and saves the root.
      // Equal distances are ordered by index, the second half of the pair.
      d[i] = {distance::l2_distance_squared(queries[q], vectors[i]), static_cast<uint32_t>(i)};
    }
    // Needs at least 10 vectors, so --fanout-n must not be below that.
    std::partial_sort(d.begin(), d.begin() + 10, d.end());
    for (int i = 0; i < 10; ++i) truth[q].push_back(d[i].second);
  }
  std::printf("%-9s %9s %9s %10s %9s %9s %10s %8s\n", "segments", "p50 ms", "p99 ms", "QPS",
              "p50 ms*", "p99 ms*", "QPS*", "recall");
  std::printf("(* with %d caller threads)\n", hw);
  for (uint64_t segments : {1, 3, 4, 8, 16}) {
    // Built anew for each count from the same vectors. `truth` stays valid for all of them,
    // because slots do not depend on the split.
    SegmentManager m = split_manager(vectors, o.dims, segments);
    (void)run_queries(m, queries, 1);  // warm-up
    const LatencyRun one = run_queries(m, queries, 1);
    const LatencyRun many = run_queries(m, queries, hw);
    uint64_t found = 0;
    for (size_t q = 0; q < queries.size(); ++q) {
      auto hits = m.search(queries[q], 10, 100);
      for (const auto& h : *hits) {
        // The exact list holds each slot once, so a hit adds 1 if it belongs there and 0 if not.
        found += std::count(truth[q].begin(), truth[q].end(), h.slot);
      }
    }
    // Hits over all exact neighbours: for 500 queries, 4,900 found out of 5,000 gives 0.98.
    const double recall = static_cast<double>(found) / (10.0 * queries.size());
    std::printf("%-9lu %9.3f %9.3f %10.0f %9.3f %9.3f %10.0f %8.4f\n", segments, one.p50,
                one.p99, one.qps, many.p50, many.p99, many.qps, recall);
    json_line(fmt::format(
        "\"bench\": \"segments_fanout\", \"vectors\": {}, \"dims\": {}, \"segments\": {}, "
        "\"p50_ms\": {:.4f}, \"p99_ms\": {:.4f}, \"qps\": {:.1f}, \"threads\": {}, "
        "\"p50_ms_mt\": {:.4f}, \"p99_ms_mt\": {:.4f}, \"qps_mt\": {:.1f}, \"recall_at_10\": {:.4f}",
        o.fanout_n, o.dims, segments, one.p50, one.p99, one.qps, hw, many.p50, many.p99,
        many.qps, recall));
    if (segments == 8) {
      bool identical = true;
      for (const auto& q : queries) {
        auto pooled = m.search(q, 10, 100);
        // The switch is a static call and not tied to this manager, so it is turned back off at
        // once; otherwise the next pooled search would run sequentially too.
        SegmentManager::set_sequential_fanout_for_benchmark(true);
        auto sequential = m.search(q, 10, 100);
        SegmentManager::set_sequential_fanout_for_benchmark(false);
        // Compares the complete hit lists. A difference shows as "NO" in the table and false in
        // the JSON line, but does not stop the run.
        identical = identical && *pooled == *sequential;
      }
      SegmentManager::set_sequential_fanout_for_benchmark(true);
      const LatencyRun seq = run_queries(m, queries, 1);
      SegmentManager::set_sequential_fanout_for_benchmark(false);
      // Both medians come from a single caller thread. Below 1 the pool is faster: 0.6 ms against
      // 1.0 ms gives 0.6.
      const double ratio = one.p50 / seq.p50;
      std::printf("  8 segments sequential: p50 %.3f ms; pool/sequential p50 ratio %.3f; "
                  "hit lists identical: %s\n",
                  seq.p50, ratio, identical ? "yes" : "NO");
      json_line(fmt::format(
          "\"bench\": \"segments_fanout_sequential\", \"segments\": 8, \"p50_ms_sequential\": "
          "{:.4f}, \"p50_ms_pool\": {:.4f}, \"ratio\": {:.4f}, \"identical\": {}, "
          "\"hardware_threads\": {}",
          seq.p50, one.p50, ratio, identical, hw));
    }
  }
}

// ---- 3. merge write amplification ----

// Counts the bytes written through the seam; forwards everything to POSIX.
class CountingFile final : public util::File {
 public:
  // The base class is initialized before the members, so `inner->path()` is read while `inner`
  // still owns the file. The counter is held by reference and must outlive this object.
  CountingFile(std::unique_ptr<util::File> inner, std::atomic<uint64_t>& written)
      : File(inner->path()), inner_(std::move(inner)), written_(written) {}
  // Hands out the descriptor of the wrapped file. Bytes written directly through it do not reach
  // the counter.
  int native_handle() const override { return inner_->native_handle(); }

 protected:
  util::IoResult<size_t> do_read(std::span<uint8_t> b) override { return inner_->read(b); }
  util::IoResult<size_t> do_pread(std::span<uint8_t> b, uint64_t o) override {
    return inner_->pread(b, o);
  }
  util::IoResult<size_t> do_write(std::span<const uint8_t> b) override {
    auto r = inner_->write(b);
    // Adds what the call reports as written and not the size of the buffer, so a short write
    // counts with its real length and a failed one not at all.
    if (r) written_ += *r;
    return r;
  }
  util::IoResult<size_t> do_pwrite(std::span<const uint8_t> b, uint64_t o) override {
    auto r = inner_->pwrite(b, o);
    if (r) written_ += *r;
    return r;
  }
  util::IoResult<> do_sync() override { return inner_->sync(); }
  // Syncing, truncating and allocating pass straight through, since they write no data through
  // this interface.
  util::IoResult<> do_data_sync() override { return inner_->data_sync(); }
  util::IoResult<> do_truncate(uint64_t l) override { return inner_->truncate(l); }
  util::IoResult<> do_allocate(uint64_t o, uint64_t l) override { return inner_->allocate(o, l); }
  util::IoResult<uint64_t> do_size() override { return inner_->size(); }
  util::IoResult<> do_lock(util::LockWait w) override { return inner_->lock(w); }
  util::IoResult<> do_unlock() override { return inner_->unlock(); }
  // Stores made through a mapping go past `do_write` and `do_pwrite`, so they would not be
  // counted.
  util::IoResult<util::Mmap> do_map(uint64_t o, uint64_t l, util::MapAdvice a) override {
    return inner_->map_range(o, l, a);
  }

 private:
  std::unique_ptr<util::File> inner_;
  std::atomic<uint64_t>& written_;
};

// Wraps each file it opens in a `CountingFile`, all adding to the one total here. Directory
// operations go to the POSIX implementation unchanged.
class CountingFileSystem final : public util::FileSystem {
 public:
  std::atomic<uint64_t> written{0};

  util::IoResult<std::unique_ptr<util::File>> open(const std::string& path,
                                                   const util::OpenOptions& options) override {
    auto f = base_.open(path, options);
    // An open that fails passes its error on, so callers see the same result as without the
    // counting layer.
    if (!f) return std::unexpected(f.error());
    return std::unique_ptr<util::File>(new CountingFile(std::move(*f), written));
  }
  util::IoResult<> rename(const std::string& a, const std::string& b) override {
    return base_.rename(a, b);
  }
  util::IoResult<> unlink(const std::string& p) override { return base_.unlink(p); }
  util::IoResult<> mkdir(const std::string& p, uint32_t m) override { return base_.mkdir(p, m); }
  util::IoResult<> rmdir(const std::string& p) override { return base_.rmdir(p); }
  util::IoResult<std::vector<std::string>> list_dir(const std::string& p) override {
    return base_.list_dir(p);
  }
  util::IoResult<util::FileStat> stat(const std::string& p) override { return base_.stat(p); }
  util::IoResult<util::FileStat> symlink_status(const std::string& p) override {
    return base_.symlink_status(p);
  }

 protected:
  util::IoResult<> do_sync_dir(const std::string& p) override { return base_.sync_dir(p); }

 private:
  util::PosixFileSystem base_;
};

void bench_ingest(const Options& o) {
  std::printf("\n== merge write amplification: %lu vectors x %lu dims in batches of %lu ==\n",
              o.ingest_n, o.dims, o.batch);
  std::printf("%-8s %12s %12s %8s %8s %8s %8s %10s %10s\n", "policy", "written MB", "final MB",
              "ratio", "started", "applied", "dropped", "build s", "wall s");
  // Both rounds generate the same batches from the same seeds, in a new directory with a new
  // counter, so only the merge policy differs between the two rows.
  for (bool enabled : {true, false}) {
    util::TempDir tmp;
    const std::string dir = tmp.file("store.segments");
    // Declared before the manager and so destroyed after it. The files the manager holds refer to
    // the counter inside this object.
    auto fs = std::make_shared<CountingFileSystem>();
    MergePolicy policy;
    policy.enabled = enabled;
    SegmentManager m = *SegmentManager::with_merge_policy(config_for(o.dims), policy);
    // Set before the first batch, so that the writes of the very first save are already counted.
    m.set_file_system(fs);
    m.set_pending_merge_dir(dir);
    const auto t0 = Clock::now();
    // The batch size must be above zero, or `start` would never move on.
    for (uint64_t start = 0; start < o.ingest_n; start += o.batch) {
      // The last batch may be smaller: 25,000 vectors in batches of 10,000 give 10,000, 10,000 and
      // 5,000.
      const uint64_t n = std::min(o.batch, o.ingest_n - start);
      // The seed follows the start position, so batches differ from one another: 1000 for the
      // first, 11000 for the second at the default size.
      auto vectors = random_vectors(n, o.dims, 1000 + start);
      std::vector<uint32_t> slots(n);
      for (uint64_t i = 0; i < n; ++i) slots[i] = static_cast<uint32_t>(start + i);
      auto index = HNSWIndex::build_parallel(o.dims, config_for(o.dims).params, Metric::L2, false,
                                             std::move(vectors));
      if (!index || !m.add_frozen_from_index(std::move(*index), slots)) std::exit(1);
      // As a flush would: drain, then save.
      m.drain_pending_merge();
      if (!m.save(dir)) std::exit(1);
    }
    // Covers the whole loop, including generating the vectors and building each batch's graph, so
    // it is more than the time spent on merging and saving.
    const double wall = ms(Clock::now() - t0) / 1000;
    uint64_t final_bytes = 0;
    for (const std::string& name : util::default_file_system().list_dir(dir).value_or(std::vector<std::string>{})) {
      // Adds up the files left in the directory after the last save, the base that the bytes
      // written are compared with.
      final_bytes += util::default_file_system().stat(util::join_path(dir, name))->size;
    }
    const MergeCounters& c = m.merge_counters();
    const double build_s = std::chrono::duration<double>(c.build_time).count();
    // Bytes written for each byte that remains: 300 MB written for a final 100 MB gives 3. An
    // empty directory counts as 1 byte to avoid a division by zero.
    const double ratio = static_cast<double>(fs->written.load()) / std::max<uint64_t>(final_bytes, 1);
    std::printf("%-8s %12.1f %12.1f %8.2f %8lu %8lu %8lu %10.1f %10.1f\n", enabled ? "on" : "off",
                fs->written.load() / 1e6, final_bytes / 1e6, ratio, c.started, c.applied,
                c.dropped, build_s, wall);
    json_line(fmt::format(
        "\"bench\": \"segments_write_amplification\", \"policy_enabled\": {}, \"vectors\": {}, "
        "\"dims\": {}, \"batch\": {}, \"bytes_written\": {}, \"final_bytes\": {}, \"ratio\": "
        "{:.3f}, \"merges_started\": {}, \"merges_applied\": {}, \"merges_dropped\": {}, "
        "\"merge_build_s\": {:.2f}, \"wall_s\": {:.2f}",
        enabled, o.ingest_n, o.dims, o.batch, fs->written.load(), final_bytes, ratio, c.started,
        c.applied, c.dropped, build_s, wall));
  }
}

void usage() {
  std::fprintf(stderr,
               "segments_bench [--dims N] [--open-n N] [--open-segments N] [--fanout-n N] "
               "[--queries N] [--ingest-n N] [--batch N] [--only open|fanout|ingest]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Returns the value after the current flag and moves `i` forward, so the loop does not take
    // that value for a flag. A flag at the end of the line without a value prints the usage and
    // exits with status 2.
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dims") o.dims = std::stoull(next());
    else if (a == "--open-n") o.open_n = std::stoull(next());
    else if (a == "--open-segments") o.open_segments = std::stoull(next());
    else if (a == "--fanout-n") o.fanout_n = std::stoull(next());
    else if (a == "--queries") o.queries = std::stoull(next());
    else if (a == "--ingest-n") o.ingest_n = std::stoull(next());
    else if (a == "--batch") o.batch = std::stoull(next());
    else if (a == "--only") o.only = next();
    else {
      // An unknown flag stops the program before any section has started, so a mistyped name does
      // not cost a long run with default sizes.
      usage();
      return 2;
    }
  }
  std::printf("CPU: %s\nhardware threads: %u, pool threads: %d\nbuild: %s\n", cpu_model().c_str(),
              std::thread::hardware_concurrency(), util::pool_concurrency(), VORBIX_BUILD_FLAGS);
  // Each section builds its own data and shares none with the others, so any one of them can run
  // alone through --only.
  if (o.only.empty() || o.only == "open") bench_open(o);
  if (o.only.empty() || o.only == "fanout") bench_fanout(o);
  if (o.only.empty() || o.only == "ingest") bench_ingest(o);
  return 0;
}
