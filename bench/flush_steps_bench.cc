// The steps of a flush after a one-record change, on a flushed store on a path of N random
// 128-dimensional vectors with texts: per round one single-record set with its text, then each
// step timed on its own, in the order a flush runs them: the wait for the merge the previous
// flush started, the segment save (the freeze, the new segment file, the manifest), the text
// commit, and the rest of the flush (the storage file rewrite). Prints the medians and each
// step's share. Flags: --n N (default 100000), --rounds R (default 7), --dir DIR.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/side_bench_common.h"
#include "src/text/install.h"
#include "src/text/text_search.h"
#include "src/util/temp_dir.h"
#include "src/vorb/store/persistence.h"

namespace {

using namespace vorbix;
using side_bench::Clock;
using side_bench::seconds_since;

constexpr uint32_t kDims = 128;

std::vector<float> vector_of(uint64_t i) { return side_bench::hashed_vector(i, kDims); }

std::string text_of(uint64_t i) {
  static const char* kWords[] = {"milk", "bread", "river", "stone", "cloud", "green",
                                 "quick", "paper", "glass", "ocean", "maple", "tiger"};
  std::string t;
  for (int w = 0; w < 8; ++w) {
    if (w) t += ' ';
    t += kWords[(i * 7 + w * 13 + (i >> w)) % 12];
  }
  return t;
}

template <typename T>
void check(const StoreResult<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = 100000;
  int rounds = 7;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
  }
  text::install_text_index_factories();
  util::TempDir tmp;
  const std::string path = (dir.empty() ? tmp.path() : dir) + "/flush_steps_db";
  auto opened = open_store_with_dimensions(path, kDims);
  check(opened, "open");
  VectorStore store = std::move(*opened);
  check(text::enable_text_search_with_config(store, std::nullopt), "enable text");

  Clock::time_point t = Clock::now();
  std::vector<BatchItem> batch;
  batch.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    batch.push_back({fmt::format("r{}", i), {vector_of(i)}, util::Json{{"text", text_of(i)}}});
  }
  check(store.set_batch(std::move(batch)), "batch");
  const double build_s = seconds_since(t);
  t = Clock::now();
  check(flush_store(store), "first flush");
  const double first_flush_s = seconds_since(t);

  std::vector<double> drain, save, commit, rest, total;
  for (int r = 0; r < rounds; ++r) {
    const uint64_t id = n + r;
    check(text::set_with_text(store, fmt::format("r{}", id), vector_of(id), text_of(id),
                              util::Json{{"text", text_of(id)}}),
          "set");
    const Clock::time_point start = Clock::now();
    t = start;
    store.drain_pending_merge();
    drain.push_back(seconds_since(t));
    t = Clock::now();
    if (auto saved = store.save_segments(path + ".segments", nullptr); !saved) {
      std::fprintf(stderr, "save: %s\n", fmt::format("{}", saved.error()).c_str());
      return 1;
    }
    save.push_back(seconds_since(t));
    t = Clock::now();
    check(store.commit_text_index(), "commit");
    commit.push_back(seconds_since(t));
    t = Clock::now();
    check(flush_store(store), "flush");
    rest.push_back(seconds_since(t));
    total.push_back(seconds_since(start));
  }
  // The first round has no merge of its own to wait for.
  for (auto* v : {&drain, &save, &commit, &rest, &total}) v->erase(v->begin());
  const double sum = median(total);
  std::printf("# flush steps after a one-record change: %llu x %u, texts; build %.2f s, first "
              "flush %.2f s; medians of %d rounds; %s\n",
              static_cast<unsigned long long>(n), kDims, build_s, first_flush_s, rounds - 1,
              side_bench::cpu_model().c_str());
  const auto row = [&](const char* name, const std::vector<double>& v) {
    std::printf("%-48s %9.4f s %6.1f %%\n", name, median(v), 100.0 * median(v) / sum);
  };
  row("wait for the previous flush's merge", drain);
  row("segment save (freeze, segment file, manifest)", save);
  row("text commit", commit);
  row("rest of the flush (storage file rewrite)", rest);
  row("total", total);
  return 0;
}
