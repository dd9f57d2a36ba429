// Background merges of the text engine on the store's schema, on the folder directory, over the
// corpus of bench/tools/gen_corpus (make bench-corpus). Each figure stands beside what it is
// judged against, measured in the same run; times are medians (--reps, default 3; the 100,000
// case runs once unless --reps says more).
// - Merge throughput: 8 sources of 10,000 and of 100,000 documents, without deletes and with
//   10% deleted: documents/s and input MB/s, how many stores were stacked or re-added, and the
//   rate of indexing the same documents from scratch with the segment writer, as a ratio.
//   Expected (not asserted): a merge at least 2x faster than re-indexing.
// - Write amplification over an ingest of --ingest documents (default 200,000) with a commit
//   every 100: bytes written by the merge threads over the final index size, the segment count
//   over time, and the commit p95 while merges run next to the same commits with merges held
//   off. Expected: p95 within 2x of the held-off figure; amplification near the levels crossed.
// Usage: text_merge_bench [--corpus PATH] [--reps N] [--ingest N]
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "bench/text_bench_support.h"
#include "quarnel/common/bit_set.h"
#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/index_merger.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/segment_serializer.h"
#include "quarnel/src/indexer/segment_writer.h"
#include "quarnel/src/reader/segment_reader.h"
#include "src/util/temp_dir.h"

namespace {

using namespace text_bench;
using quarnel::Index;
using quarnel::Segment;

constexpr const char* kProgram = "text_merge_bench";
// Shared by the segment writer of the from-scratch indexing and the one-thread index writer of the
// ingest, so both work under the same memory limit.
constexpr std::uint64_t kBudget = 50'000'000;
// Both the slicing in write_sources and the number of documents main loads are derived from this
// count.
constexpr std::size_t kSources = 8;

// Unwraps a result or ends the program with the step's name and the error. A void result has no
// value to move out, so the return is compiled only for other types.
template <typename T>
T check(quarnel::Result<T> result, const char* what) {
  if (!result) die(kProgram, fmt::format("{}: {}", what, result.error().display()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// reps_given records that --reps was passed, because the value 3 alone cannot tell the default
// from an explicit request, and the 100,000 case treats the two differently.
struct Options {
  std::string corpus = "build/bench-data/text_corpus.tsv";
  int reps = 3;
  bool reps_given = false;
  std::size_t ingest = 200'000;
};

// Counts regular files directly in the folder and does not descend into subdirectories.
std::uint64_t folder_bytes(const std::string& folder) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Adds up the files the meta lists for one segment. The error_code overload keeps a listed file
// that cannot be sized from throwing; it simply adds nothing to the sum.
std::uint64_t segment_bytes(const std::string& folder, const quarnel::SegmentMeta& meta) {
  std::uint64_t total = 0;
  for (const std::string& file : meta.list_files()) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(std::filesystem::path(folder) / file, ec);
    if (!ec) total += size;
  }
  return total;
}

// ---- merge throughput ----

struct Sources {
  std::vector<Segment> segments;
  double index_seconds = 0;
  // Documents left after deletes; this is the numerator of the merge rate.
  std::uint64_t live_docs = 0;
  std::uint64_t input_bytes = 0;
};

// Builds the segments in two passes: the first indexes the documents under the clock, the second
// applies deletes and totals the sizes outside it. The caller must supply at least per_source *
// kSources documents, since the slices are read without a bounds check.
Sources write_sources(const Index& index, const std::string& folder, const StoreSchema& s,
                      const std::vector<Doc>& docs, std::size_t per_source, bool deletes) {
  Sources out;
  const auto start = Clock::now();
  for (std::size_t src = 0; src < kSources; ++src) {
    Segment segment = index.new_segment();
    auto writer = check(quarnel::SegmentWriter::for_segment(kBudget, segment), "segment writer");
    for (std::size_t i = 0; i < per_source; ++i) {
      // Sources take consecutive, disjoint slices: with 10,000 per source, document 5 of source 2
      // is docs[20005].
      const Doc& d = docs[src * per_source + i];
      check(writer.add_document(i, make_doc(s, d.id, d.text)), "add");
    }
    (void)check(std::move(writer).finalize(), "finalize");
    // The stored segment carries its document count, which the second pass reads back through
    // max_doc() to size the bitset and bound the delete loop.
    out.segments.push_back(segment.with_max_doc(static_cast<std::uint32_t>(per_source)));
  }
  // The clock stops here so that writing delete files does not lower the indexing rate the merge
  // is compared with.
  out.index_seconds = ms_since(start) / 1000.0;
  for (Segment& segment : out.segments) {
    if (deletes) {
      // Starts with all documents alive, then clears the bits of those to delete.
      quarnel::BitSet alive = quarnel::BitSet::with_max_value_and_full(segment.meta().max_doc());
      std::uint32_t deleted = 0;
      // Removes documents 0, 10, 20 and so on, counting them in the loop step: a source of 10,000
      // loses 1,000 and keeps 9,000.
      for (std::uint32_t doc = 0; doc < segment.meta().max_doc(); doc += 10, ++deleted) alive.remove(doc);
      // The segment in the vector is replaced, so the delete file below is opened through the
      // updated meta, and the live count, the file list and the later merge see the deletes too.
      segment = segment.with_delete_meta(deleted, 1);
      auto file = check(segment.open_write(quarnel::SegmentComponent::kDelete), "delete file");
      // The bitset must be written and the file terminated before the segment is read; terminate
      // runs only if the write succeeded.
      if (!quarnel::write_alive_bitset(alive, *file) || !file->terminate()) die(kProgram, "delete file");
    }
    out.live_docs += segment.meta().num_docs();
    out.input_bytes += segment_bytes(folder, segment.meta());
  }
  return out;
}

struct StoreSteps {
  std::size_t stacked = 0;
  std::size_t re_added = 0;
};

// What the merger chooses for each source's store: stacking needs no deletes, six blocks or
// more, the same compression and a version-2 store.
StoreSteps store_steps(const Sources& sources, quarnel::Compressor compressor) {
  StoreSteps steps;
  for (const Segment& segment : sources.segments) {
    const auto reader = check(quarnel::SegmentReader::open(segment), "reader");
    const auto store = check(reader.get_store_reader(1), "store");
    auto checkpoints = store.block_checkpoints();
    // Counting stops at 7 because the decision needs only to know whether there are at least 6
    // blocks; a large store is not walked to its end.
    std::size_t blocks = 0;
    while (blocks < 7 && checkpoints.next()) ++blocks;
    // With 10% deleted the first condition fails for all 8 sources, so they all count as re-added.
    const bool stack = !reader.has_deletes() && blocks >= 6 &&
                       store.decompressor() == quarnel::decompressor_of(compressor) &&
                       store.doc_store_version() == quarnel::DocStoreVersion::kV2;
    ++(stack ? steps.stacked : steps.re_added);
  }
  return steps;
}

// Runs each size without and with deletes, rebuilding the sources in a fresh folder for each
// repetition so that no run sees files of an earlier one. The rates use the medians over the
// repetitions.
void merge_throughput(const std::vector<Doc>& docs, const StoreSchema& s, const Options& o) {
  std::printf("\n== merge throughput: %zu sources, folder directory ==\n", kSources);
  std::printf("%-10s %-8s %12s %10s %14s %8s %9s %10s\n", "per-source", "deletes", "merge docs/s",
              "input MB/s", "index docs/s", "ratio", "stacked", "re-added");
  for (const std::size_t per_source : {std::size_t{10'000}, std::size_t{100'000}}) {
    // The two sizes need 80,000 and 800,000 documents; a smaller corpus skips the row rather than
    // reading past its end.
    if (docs.size() < per_source * kSources) {
      std::printf("%-10zu skipped: the corpus holds %zu documents\n", per_source, docs.size());
      continue;
    }
    const int reps = per_source >= 100'000 && !o.reps_given ? 1 : o.reps;
    for (const bool deletes : {false, true}) {
      std::vector<double> merge_s;
      std::vector<double> index_rate;
      Sources last;
      StoreSteps steps;
      for (int r = 0; r < reps; ++r) {
        vorbix::util::TempDir dir;
        std::string error;
        auto index = folder_index(dir.path(), s, error);
        if (!index) die(kProgram, error);
        Sources sources = write_sources(*index, dir.path(), s, docs, per_source, deletes);
        // Inspecting the stores opens readers on the sources, so it happens before the merge clock
        // starts.
        steps = store_steps(sources, index->settings().docstore_compression);
        // The timed span covers opening the merger, creating the target segment and its
        // serializer, and writing the merged output.
        const auto start = Clock::now();
        auto merger = check(quarnel::IndexMerger::open(index->schema(), sources.segments), "merger");
        const Segment merged = index->new_segment();
        auto serializer = check(quarnel::SegmentSerializer::for_segment(merged), "serializer");
        (void)check(std::move(merger).write(std::move(serializer)), "merge");
        merge_s.push_back(ms_since(start) / 1000.0);
        // Uses all documents, deleted ones included, because they were all indexed before the
        // deletes were applied.
        index_rate.push_back(static_cast<double>(per_source * kSources) / sources.index_seconds);
        // Kept for its totals, which are the same kind of figure in each repetition; the segments
        // inside it refer to a folder whose TempDir ends with this iteration.
        last = std::move(sources);
      }
      const double t = median(merge_s);
      // Counts surviving documents only. With 80,000 indexed in 2 s and 72,000 live ones merged in
      // 0.5 s, the rates are 40,000 and 144,000 documents/s and the ratio prints as 3.60x.
      const double docs_per_s = static_cast<double>(last.live_docs) / t;
      const double indexing = median(index_rate);
      std::printf("%-10zu %-8s %12.0f %10.1f %14.0f %7.2fx %9zu %10zu\n", per_source,
                  deletes ? "10%" : "none", docs_per_s,
                  static_cast<double>(last.input_bytes) / 1e6 / t, indexing,
                  docs_per_s / indexing, steps.stacked, steps.re_added);
    }
  }
  std::printf("ratio: merge documents/s over indexing documents/s (expected >= 2x)\n");
}

// ---- write amplification ----

// Bytes the merge threads passed to write calls, from the kernel's per-thread accounting.
std::uint64_t merge_thread_write_bytes() {
  // Finds the threads by name and sums their counters since thread start, so callers take a
  // difference of two readings. A thread that has exited is no longer listed and its bytes drop
  // out, so the pool must still be alive. Linux keeps 15 characters of a thread name, and the
  // 13-character prefix fits within that.
  std::uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("merge_thread_")) continue;
    std::ifstream io(task.path() / "io");
    std::string line;
    while (std::getline(io, line)) {
      // Skips the six characters of the label; strtoull then passes over the blank before the
      // number.
      if (line.rfind("wchar:", 0) == 0) total += std::strtoull(line.c_str() + 6, nullptr, 10);
    }
  }
  return total;
}

// Polls until no segment is registered as being in a merge. Merges blocked by the test hook must
// be released first, or this would wait forever.
void wait_merges_idle(const quarnel::IndexWriter& writer) {
  while (!writer.segment_updater().merge_operations().segment_in_merge().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Ingest {
  std::vector<double> commit_ms;
  // Pairs of documents added so far and segments in the committed metas, sampled every 20,000
  // documents.
  std::vector<std::pair<std::size_t, std::size_t>> segments_over_time;
  std::uint64_t merge_bytes = 0;
  std::uint64_t final_bytes = 0;
  std::size_t final_segments = 0;
};

// Ingests n documents through one writer, timing the commits, then lets the merges finish before
// measuring. With hold_merges, merge jobs block in the hook until the last document is in, so the
// commits are timed without merge work beside them.
Ingest ingest(const std::vector<Doc>& docs, const StoreSchema& s, std::size_t n, bool hold_merges) {
  Ingest out;
  vorbix::util::TempDir dir;
  std::string error;
  auto index = folder_index(dir.path(), s, error);
  if (!index) die(kProgram, error);
  // Declared outside the writer's scope so that it outlives the merge jobs waiting on it. The
  // future is shared because more than one job may wait, and the hook holds its own copy.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    auto writer = check(index->writer_with_num_threads(1, kBudget), "writer");
    if (hold_merges) {
      quarnel::MergeTestHooks hooks;
      hooks.in_merge_job = [released](const quarnel::MergeOperation&) { released.wait(); };
      writer.segment_updater().set_merge_test_hooks(std::move(hooks));
    }
    const std::uint64_t bytes_before = merge_thread_write_bytes();
    for (std::size_t i = 0; i < n; ++i) {
      // Wraps around when n exceeds the corpus; the appended i keeps ids distinct when a text
      // repeats. With 100 documents, i = 250 takes docs[50] and an id ending in -250.
      const Doc& d = docs[i % docs.size()];
      check(writer.add_document(make_doc(s, fmt::format("{}-{}", d.id, i), d.text)), "add");
      if ((i + 1) % 100 == 0) {
        // Times the commit alone, not the 100 additions before it; the default ingest gives 2,000
        // samples.
        const auto start = Clock::now();
        (void)check(writer.commit(), "commit");
        out.commit_ms.push_back(ms_since(start));
      }
      // 20,000 is a multiple of 100, so the sample always follows a commit of the same documents.
      if ((i + 1) % 20'000 == 0) {
        out.segments_over_time.emplace_back(i + 1, check(index->load_metas(), "metas").segments.size());
      }
    }
    // Must precede the wait, which held merges would otherwise block. Without the hook nothing
    // waits on the promise.
    release.set_value();
    wait_merges_idle(writer);
    // Read after the merges are done but before the writer is destroyed, while its merge threads
    // can still be listed.
    out.merge_bytes = merge_thread_write_bytes() - bytes_before;
  }
  // Measured once the writer is gone, so the size is that of the folder it leaves behind.
  out.final_bytes = folder_bytes(dir.path());
  out.final_segments = check(index->load_metas(), "metas").segments.size();
  return out;
}

void write_amplification(const std::vector<Doc>& docs, const StoreSchema& s, const Options& o) {
  std::printf("\n== write amplification: %zu documents, a commit every 100, one worker ==\n",
              o.ingest);
  // Two complete ingests of the same documents in separate folders. The held run supplies only
  // commit times; sizes, segment counts and merge bytes come from the first.
  const Ingest merging = ingest(docs, s, o.ingest, false);
  const Ingest held = ingest(docs, s, o.ingest, true);
  std::printf("segments over time (documents: segments):");
  for (const auto& [n, count] : merging.segments_over_time) std::printf(" %zu:%zu", n, count);
  // Amplification divides merge output by final size: 300 MB written by merges for a 100 MB index
  // gives 3.00. The initial segment writes are not part of it.
  std::printf("\nfinal: %zu segments, %.1f MB; merge threads wrote %.1f MB: amplification %.2f\n",
              merging.final_segments, static_cast<double>(merging.final_bytes) / 1e6,
              static_cast<double>(merging.merge_bytes) / 1e6,
              static_cast<double>(merging.merge_bytes) / static_cast<double>(merging.final_bytes));
  const double p95 = percentile(merging.commit_ms, 0.95);
  const double idle = percentile(held.commit_ms, 0.95);
  std::printf("commit p50/p95 with merges running: %.2f / %.2f ms; merges held off: %.2f / %.2f ms; "
              "p95 ratio %.2fx (expected <= 2x)\n",
              percentile(merging.commit_ms, 0.5), p95, percentile(held.commit_ms, 0.5), idle,
              p95 / idle);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own index, so the value is consumed here and not parsed as the next
    // argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(kProgram, "missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--corpus") {
      o.corpus = value();
    } else if (arg == "--reps") {
      // atoi gives 0 for text that is not a number; the lower bound of 1 leaves the medians at
      // least one sample.
      o.reps = std::max(1, std::atoi(value().c_str()));
      o.reps_given = true;
    } else if (arg == "--ingest") {
      o.ingest = std::strtoull(value().c_str(), nullptr, 10);
    } else {
      die(kProgram, "unknown argument " + arg);
    }
  }
  CorpusReader corpus(o.corpus);
  if (!corpus.ok()) {
    std::printf("%s: skipped: no corpus at %s (run `make bench-corpus`)\n", kProgram,
                o.corpus.c_str());
    // A missing corpus counts as a skip, not a failure, so the exit status is 0.
    return 0;
  }
  std::vector<Doc> docs;
  // Reused as the read buffer. Loading stops at 800,000 documents, the need of the largest merge
  // case, or earlier if the corpus ends.
  Doc d;
  while (docs.size() < kSources * 100'000 && corpus.next(d)) docs.push_back(d);
  const StoreSchema s = store_schema();
  // Created only to report which filesystem temporary folders land on; the benchmarks make their
  // own.
  vorbix::util::TempDir probe;
  std::printf("text_merge_bench: CPU %s, folder on %s, %zu corpus documents\n", cpu_model().c_str(),
              filesystem_of(probe.path()).c_str(), docs.size());
  merge_throughput(docs, s, o);
  write_amplification(docs, s, o);
  return 0;
}
