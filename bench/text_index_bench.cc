// Text index writing on the store's schema, one document per add, on the folder directory,
// over the corpus of bench/tools/gen_corpus (make bench-corpus). Each figure stands beside what
// it is judged against, measured in the same run; times are medians (--reps, default 3).
// - Indexing: documents/s and MB/s of id and text bytes at the default budget of 50,000,000
//   bytes with the machine's worker count, and with one worker, the final commit included.
// - Peak RSS after indexing 100,000, 300,000 and 1,000,000 documents (each in a child process), the
//   segment count, and the growth that the per-segment opstamp list explains.
//   Target: RSS at 1,000,000 no higher than at 100,000 plus that growth.
// - Commit latency, p50 and p95 over --commits commits (default 200), on the folder and in RAM:
//   an empty commit, after 1 add, after 1,000 adds, after one store update (delete_term + add);
//   with the syncs per commit as the seam counts them and the raw floor: the same syncs on a
//   scratch file and the folder. Target: the empty commit within 2x of its floor.
// - Reader reload latency after a one-document commit.
// Usage: text_index_bench [--corpus PATH] [--reps N] [--commits N] [--docs N] [--rate-only]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/text_bench_support.h"
#include "quarnel/src/directory/mmap_directory.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/index/writer_sizing.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/reader/index_reader.h"
#include "src/util/fs.h"
#include "src/util/hook_fs.h"
#include "src/util/temp_dir.h"

namespace {

using namespace text_bench;
using quarnel::Index;
using quarnel::IndexWriter;

// The printed labels spell this number out and the opstamp estimate in main uses it too, so a
// change here has to reach the labels as well.
constexpr std::uint64_t kDefaultBudget = 50'000'000;

struct Options {
  std::string corpus = "build/bench-data/text_corpus.tsv";
  int reps = 3;
  int commits = 200;
  std::size_t docs = 100'000;
  bool rate_only = false;
  std::size_t rss_child = 0;  // internal: index this many documents and report peak RSS
};

// Writes to stderr because the standard output of a memory child is read by its parent, which
// expects four numbers there and nothing else.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "text_index_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the process with the step's name and the error. The value is moved out,
// so move-only types such as a writer can pass through; for a void result there is nothing to
// return.
template <typename T>
T check(quarnel::Result<T> result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::uint64_t peak_rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // VmHWM is the kernel's high-water mark of resident memory, in kB. The offset 6 skips the
    // label, and strtoull passes over the blanks and stops at the unit: "VmHWM:   51200 kB" gives
    // 51200.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Same as the shared function, except that a failure ends the process, so callers here get a
// usable index without a check of their own.
Index folder_index(
    const std::string& path, const StoreSchema& s,
    std::shared_ptr<vorbix::util::FileSystem> fs = vorbix::util::default_file_system_ptr()) {
  std::string error;
  std::optional<Index> index = text_bench::folder_index(path, s, error, std::move(fs));
  if (!index) die(error);
  return std::move(*index);
}

// ---- indexing rate ----

struct Rate {
  double docs_per_s = 0;
  double mb_per_s = 0;
  std::size_t segments = 0;
};

// A thread count of 0 leaves the number of workers to the index; any other value is passed on as
// it is.
Rate index_rate(const std::vector<Doc>& docs, const StoreSchema& s, std::size_t threads, int reps) {
  std::uint64_t bytes = 0;
  // Only the id and text bytes of the input count, not what ends up on disk. The MB figure divides
  // them by 1e6.
  for (const Doc& d : docs) bytes += d.id.size() + d.text.size();
  std::vector<double> seconds;
  std::size_t segments = 0;
  for (int r = 0; r < reps; ++r) {
    // A fresh folder for each repetition, so that no run starts with the segments of the one
    // before.
    vorbix::util::TempDir dir;
    const Index index = folder_index(dir.path(), s);
    // The clock starts before the writer is made and stops after the commit. Starting the workers
    // and writing the last segments are therefore part of the rate.
    const auto start = Clock::now();
    IndexWriter writer =
        threads == 0 ? check(index.writer(kDefaultBudget), "writer")
                     : check(index.writer_with_num_threads(threads, kDefaultBudget), "writer");
    for (const Doc& d : docs) (void)check(writer.add_document(make_doc(s, d.id, d.text)), "add");
    (void)check(writer.commit(), "commit");
    seconds.push_back(ms_since(start) / 1000.0);
    // Overwritten each time, so the reported count is that of the last repetition and not a
    // median.
    segments = check(index.load_metas(), "metas").segments.size();
  }
  // The rates come from the median time: 100,000 documents in a median of 2 s give 50,000
  // documents/s.
  const double t = median(seconds);
  return {static_cast<double>(docs.size()) / t, static_cast<double>(bytes) / 1e6 / t, segments};
}

// ---- peak memory, in a child process ----

int rss_child(const Options& o) {
  const StoreSchema s = store_schema();
  CorpusReader corpus(o.corpus);
  if (!corpus.ok()) die("no corpus");
  vorbix::util::TempDir dir;
  const Index index = folder_index(dir.path(), s);
  IndexWriter writer = check(index.writer(kDefaultBudget), "writer");
  // One document is reused for the whole run and the corpus is streamed, so the input adds next to
  // nothing to the peak that is being measured.
  Doc d;
  std::size_t n = 0;
  std::size_t largest_segment_docs = 0;
  // The count is tested first, so no line is read beyond the limit. A shorter corpus ends the loop
  // early, and n then reports what was really indexed.
  while (n < o.rss_child && corpus.next(d)) {
    (void)check(writer.add_document(make_doc(s, d.id, d.text)), "add");
    ++n;
  }
  (void)check(writer.commit(), "commit");
  const auto metas = check(index.load_metas(), "metas");
  for (const auto& m : metas.segments)
    largest_segment_docs = std::max<std::size_t>(largest_segment_docs, m.max_doc());
  // The order and the number of these fields are a contract with the fscanf in run_rss_child. The
  // peak is read after the commit, so it covers the commit's memory too.
  std::printf("%zu %llu %zu %zu\n", n, static_cast<unsigned long long>(peak_rss_kb()),
              metas.segments.size(), largest_segment_docs);
  return 0;
}

struct RssResult {
  std::size_t docs = 0;
  std::uint64_t rss_kb = 0;
  std::size_t segments = 0;
  std::size_t largest_segment_docs = 0;
};

// Each size needs its own process, because the high-water mark never falls: a second measurement
// in the same process would still show the peak of the first.
RssResult run_rss_child(const Options& o, std::size_t docs) {
  // The path names the parent's pid because popen starts a shell, and /proc/self would mean that
  // child and not this program. The quotes keep a corpus path with blanks together as one
  // argument.
  const std::string command =
      fmt::format("/proc/{}/exe --rss-child {} --corpus '{}'", ::getpid(), docs, o.corpus);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) die("popen");
  RssResult r;
  // Scanned into this type because %llu requires it, while std::uint64_t may be a different type
  // of the same width.
  unsigned long long rss = 0;
  // Fewer than four numbers means that the child stopped early. Its own message has then already
  // gone to the shared stderr.
  if (std::fscanf(pipe, "%zu %llu %zu %zu", &r.docs, &rss, &r.segments, &r.largest_segment_docs) !=
      4) {
    die("child output");
  }
  r.rss_kb = rss;
  ::pclose(pipe);
  return r;
}

// ---- commit latency ----

// Counts the syncs that reach the seam while `counting` is set.
struct SyncCounter {
  // The fields are atomic so that the hook can read and raise them from another thread than the
  // one running the commits.
  std::atomic<bool> counting{false};
  std::atomic<std::uint64_t> file_syncs{0};
  std::atomic<std::uint64_t> dir_syncs{0};
};

// The sync figures are averages per commit and stay 0 when no counter is given, as for the index
// in RAM.
struct Latency {
  double p50 = 0;
  double p95 = 0;
  double syncs_per_commit = 0;
  double file_syncs = 0;
  double dir_syncs = 0;
};

using Prepare = std::function<void(IndexWriter&, int)>;

Latency commit_latency(const Index& index, const StoreSchema& s, const Prepare& prepare,
                       int commits, SyncCounter* counter) {
  // The commit right after this is not measured, which keeps the new writer's first commit out of
  // the samples.
  IndexWriter writer = check(index.writer_with_num_threads(1, kDefaultBudget), "writer");
  (void)check(writer.commit(), "first commit");
  std::vector<double> ms;
  for (int c = 0; c < commits; ++c) {
    // The adds and deletes happen before the clock starts and before counting is set. The sample
    // therefore holds the commit alone, and syncs made during the preparation are not charged to
    // it.
    prepare(writer, c);
    if (counter) counter->counting = true;
    const auto start = Clock::now();
    (void)check(writer.commit(), "commit");
    ms.push_back(ms_since(start));
    if (counter) counter->counting = false;
  }
  Latency l{percentile(ms, 0.5), percentile(ms, 0.95), 0, 0, 0};
  if (counter) {
    // Takes the total and resets it in one step. 400 file syncs over 200 commits give 2.0 per
    // commit; main keeps the number of commits at 1 or more, so the division holds.
    l.file_syncs = static_cast<double>(counter->file_syncs.exchange(0)) / commits;
    l.dir_syncs = static_cast<double>(counter->dir_syncs.exchange(0)) / commits;
    l.syncs_per_commit = l.file_syncs + l.dir_syncs;
  }
  return l;
}

// The same syncs on a scratch file (a small write before each) and on the folder.
double sync_floor_ms(const std::string& folder, double file_syncs, double dir_syncs, int reps) {
  // Uses the default file system and not the hooked one, so the floor carries no cost of the hook.
  auto& fs = vorbix::util::default_file_system();
  auto file = fs.open(folder + "/scratch", vorbix::util::OpenOptions::create_truncate());
  if (!file) die("scratch file");
  // The averages are rounded to whole syncs, since a fraction cannot be replayed: 2.4 becomes 2
  // and 2.5 becomes 3.
  const int files = static_cast<int>(file_syncs + 0.5);
  const int dirs = static_cast<int>(dir_syncs + 0.5);
  std::vector<double> ms;
  const std::uint8_t byte = 1;
  for (int r = 0; r < reps; ++r) {
    const auto start = Clock::now();
    // The write gives each data sync something new to bring to the disk. Without it the later
    // syncs could return almost at once and the floor would come out too low.
    for (int i = 0; i < files; ++i) {
      (void)(*file)->write(std::span(&byte, 1));
      (void)(*file)->data_sync();
    }
    for (int i = 0; i < dirs; ++i) (void)fs.sync_dir(folder);
    ms.push_back(ms_since(start));
  }
  return median(ms);
}

void commit_benchmarks(const Options& o, const StoreSchema& s, const std::vector<Doc>& docs) {
  // The position is shared by reference between the kinds and runs on from the folder to the RAM
  // index, wrapping at the end of the documents. Later rounds thus go on with other documents
  // instead of starting over at the first.
  std::size_t next_doc = 0;
  const auto doc_at = [&]() -> const Doc& { return docs[next_doc++ % docs.size()]; };
  const std::vector<std::pair<std::string, Prepare>> kinds = {
      {"empty commit", [](IndexWriter&, int) {}},
      {"after 1 add",
       [&](IndexWriter& w, int) {
         const Doc& d = doc_at();
         (void)check(w.add_document(make_doc(s, d.id, d.text)), "add");
       }},
      {"after 1,000 adds",
       [&](IndexWriter& w, int) {
         for (int i = 0; i < 1000; ++i) {
           const Doc& d = doc_at();
           (void)check(w.add_document(make_doc(s, d.id, d.text)), "add");
         }
       }},
      {"after 1 update",
       [&](IndexWriter& w, int c) {
         // The delete comes before the add and both fall into one commit. That is the order of a
         // store update, where the new document has to outlive the delete of its id.
         const Doc& d = docs[static_cast<std::size_t>(c) % docs.size()];
         w.delete_term(quarnel::Term::from_field_text(s.id, d.id));
         (void)check(w.add_document(make_doc(s, d.id, d.text)), "add");
       }},
  };
  std::printf(
      "commit latency over %d commits (ms)                 p50      p95  syncs/commit   floor  "
      "p50/floor\n",
      o.commits);
  for (const auto& [name, prepare] : kinds) {
    // Each kind gets its own folder, counter and index, so the segments left by one do not slow
    // the commits of the next.
    vorbix::util::TempDir dir;
    SyncCounter counter;
    auto hooked =
        std::make_shared<vorbix::util::HookFileSystem>(vorbix::util::default_file_system());
    // The hook holds a reference to the counter, so the counter must outlive the file system and
    // the index using it. Declaring it first ensures this, as locals are destroyed in reverse
    // order. The returned default action is the same for each operation, counted or not.
    hooked->hook = [&counter](vorbix::util::FsOp op, const std::string&) {
      if (counter.counting) {
        // Full syncs and data syncs share one count, and the floor replays them all as data syncs.
        if (op == vorbix::util::FsOp::kSync || op == vorbix::util::FsOp::kDataSync)
          ++counter.file_syncs;
        if (op == vorbix::util::FsOp::kSyncDir) ++counter.dir_syncs;
      }
      return vorbix::util::HookAction{};
    };
    const Index folder = folder_index(dir.path(), s, hooked);
    const Latency f = commit_latency(folder, s, prepare, o.commits, &counter);
    // A quarter of the commits is enough for the floor's median: 200 commits give 51 rounds. The
    // added 1 keeps at least one round when there are fewer than 4 commits.
    const double floor = sync_floor_ms(dir.path(), f.file_syncs, f.dir_syncs, o.commits / 4 + 1);
    std::printf("  folder  %-20s                 %8.3f %8.3f  %5.1f (%.1f+%.1f) %7.3f  %6.2fx\n",
                name.c_str(), f.p50, f.p95, f.syncs_per_commit, f.file_syncs, f.dir_syncs, floor,
                floor > 0 ? f.p50 / floor : 0.0);
    // The index in RAM runs the same preparation with no counter and no floor, showing what a
    // commit costs without the disk.
    const Index ram = check(quarnel::IndexBuilder().schema(s.schema).create_in_ram(), "ram");
    const Latency r = commit_latency(ram, s, prepare, o.commits, nullptr);
    std::printf("  RAM     %-20s                 %8.3f %8.3f\n", name.c_str(), r.p50, r.p95);
  }
}

void reload_benchmark(const Options& o, const StoreSchema& s, const std::vector<Doc>& docs) {
  vorbix::util::TempDir dir;
  const Index index = folder_index(dir.path(), s);
  IndexWriter writer = check(index.writer_with_num_threads(1, kDefaultBudget), "writer");
  for (std::size_t i = 0; i < std::min<std::size_t>(docs.size(), 10'000); ++i) {
    (void)check(writer.add_document(make_doc(s, docs[i].id, docs[i].text)), "add");
  }
  (void)check(writer.commit(), "commit");
  // With the manual policy the reader waits for an explicit reload. An automatic one could pick up
  // the commit first and leave the timed call with nothing to do.
  const quarnel::IndexReader reader = check(
      index.reader_builder().reload_policy(quarnel::ReloadPolicy::kManual).try_into(), "reader");
  std::vector<double> ms;
  for (int c = 0; c < std::min(o.commits, 100); ++c) {
    const Doc& d = docs[static_cast<std::size_t>(c) % docs.size()];
    (void)check(writer.add_document(make_doc(s, d.id, d.text)), "add");
    (void)check(writer.commit(), "commit");
    // Started after the commit has returned, so the sample holds only the reload that brings in
    // the one new document.
    const auto start = Clock::now();
    check(reader.reload(), "reload");
    ms.push_back(ms_since(start));
  }
  std::printf(
      "reader reload after a one-document commit (10,000 documents indexed): p50 %.3f ms, p95 %.3f "
      "ms\n",
      percentile(ms, 0.5), percentile(ms, 0.95));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Reads the argument after the current option and moves i past it, so the loop does not take
    // the value for an option. An option at the very end without its value ends the program.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--corpus")
      o.corpus = value();
    else if (arg == "--reps")
      o.reps = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--commits")
      o.commits = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--docs")
      o.docs = std::strtoull(value().c_str(), nullptr, 10);
    else if (arg == "--rate-only")
      o.rate_only = true;
    else if (arg == "--rss-child")
      o.rss_child = std::strtoull(value().c_str(), nullptr, 10);
  }
  // Has to come before the corpus is loaded and before anything is printed. The loaded documents
  // would raise the child's peak memory, and other output would break the parent's scan.
  if (o.rss_child > 0) return rss_child(o);
  CorpusReader corpus(o.corpus);
  if (!corpus.ok()) {
    std::printf("text_index_bench: skipped: no corpus at %s (run `make bench-corpus`)\n",
                o.corpus.c_str());
    return 0;
  }
  const StoreSchema s = store_schema();
  std::vector<Doc> docs;
  // The documents are loaded before any measurement, so reading and splitting the file is not part
  // of the indexing rate.
  Doc d;
  while (docs.size() < o.docs && corpus.next(d)) docs.push_back(d);
  // Serves only to name the file system on which the temporary folders of the benchmarks lie.
  vorbix::util::TempDir probe;
  std::printf(
      "text index benchmark: %s, folder on %s, %zu processors, %zu documents, medians of %d\n",
      cpu_model().c_str(), filesystem_of(probe.path()).c_str(),
      quarnel::available_parallelism().value_or(0), docs.size(), o.reps);

  const Rate machine = index_rate(docs, s, 0, o.reps);
  const Rate one = index_rate(docs, s, 1, o.reps);
  std::printf(
      "indexing, budget 50,000,000, machine's workers: %10.0f docs/s %7.2f MB/s (%zu segments)\n",
      machine.docs_per_s, machine.mb_per_s, machine.segments);
  std::printf(
      "indexing, budget 50,000,000, one worker:        %10.0f docs/s %7.2f MB/s (%zu segments); "
      "%.2fx the owner's 20,000 docs/s\n",
      one.docs_per_s, one.mb_per_s, one.segments, one.docs_per_s / 20'000.0);
  std::printf("rate_docs_per_s machine %.0f one %.0f\n", machine.docs_per_s, one.docs_per_s);
  // Stops after the rates and leaves out the memory, commit and reload parts.
  if (o.rate_only) return 0;

  // The three sizes are fixed and do not follow --docs. The report prints the counts the children
  // return, which are lower when the corpus is shorter.
  const RssResult small = run_rss_child(o, 100'000);
  const RssResult middle = run_rss_child(o, 300'000);
  const RssResult large = run_rss_child(o, 1'000'000);
  // Each worker keeps one opstamp (8 bytes) per document of its open segment.
  const double opstamp_growth_kb =
      8.0 *
      static_cast<double>(large.largest_segment_docs -
                          std::min(large.largest_segment_docs, small.largest_segment_docs)) *
      static_cast<double>(quarnel::plan_indexing_threads(
                              kDefaultBudget, quarnel::available_parallelism().value_or(1))
                              .num_threads) /
      1024.0;
  // The allowance is 8 bytes times the growth of the largest segment times the planned workers:
  // from 20,000 to 100,000 documents with 8 workers it is 8 * 80,000 * 8 / 1024 = 5000 KiB. The
  // min above turns a shrinking segment into 0, where the unsigned subtraction would wrap. The
  // growth is printed from signed values because it can be negative.
  std::printf(
      "peak RSS: %zu docs %llu KiB (%zu segments); %zu docs %llu KiB (%zu segments); growth %lld "
      "KiB, opstamp lists explain %.0f KiB; %s\n",
      small.docs, static_cast<unsigned long long>(small.rss_kb), small.segments, large.docs,
      static_cast<unsigned long long>(large.rss_kb), large.segments,
      static_cast<long long>(large.rss_kb) - static_cast<long long>(small.rss_kb),
      opstamp_growth_kb,
      static_cast<double>(large.rss_kb) <= static_cast<double>(small.rss_kb) + opstamp_growth_kb
          ? "target held"
          : "target missed");
  // Below its share a worker's segment is still growing; from the first budget cut on, memory
  // should stay flat.
  std::printf("peak RSS: %zu docs %llu KiB (%zu segments); 1,000,000 against it: %+lld KiB\n",
              middle.docs, static_cast<unsigned long long>(middle.rss_kb), middle.segments,
              static_cast<long long>(large.rss_kb) - static_cast<long long>(middle.rss_kb));

  commit_benchmarks(o, s, docs);
  reload_benchmark(o, s, docs);
  return 0;
}
