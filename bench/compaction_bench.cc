// Compaction benchmark: 200,000 records x 128 dimensions with metadata,
// sparse vectors and edges, 30 % of them deleted. Measures compact() against
// its peer rebuild_index() over the same live records (timed once before the
// compaction and once after it; the peer value is the smaller). Target:
// within 1.2x of the peer. --quick: 20,000 records.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/side_bench_common.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace {

using namespace vorbix;
using side_bench::median_seconds;
using side_bench::print_measure;

// The header text in main spells out 128 on its own, so the two have to change together.
constexpr std::size_t kDims = 128;

}  // namespace

// Any failed build step ends the run with 1, before anything is timed.
int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t n = quick ? 20'000 : 200'000;

  side_bench::print_header("compaction_bench",
                           std::to_string(n) +
                               " records x 128 dims with metadata, ~20-nnz sparse vectors and " +
                               std::to_string(n) + " edges (10 % to ids without a record); 30 % deleted");
  // One generator with a fixed seed feeds the vectors, sparse dimensions, edges and deletions in
  // turn, so an extra draw anywhere changes all data drawn after it.
  std::mt19937_64 rng(5);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<uint32_t> sparse_dim(0, 10'000);
  // Both bounds are inclusive, hence n - 1 for an index into ids.
  std::uniform_int_distribution<std::size_t> any(0, n - 1);
  VectorStore store = VectorStoreOptions::build({}).value();
  std::vector<std::string> ids(n);
  {
    std::vector<BatchItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      ids[i] = "rec" + std::to_string(i);
      std::vector<float> v(kDims);
      for (float& x : v) x = normal(rng);
      items.push_back(BatchItem{ids[i], Vector{std::move(v)}, util::Json{{"g", i % 5}}});
    }
    const side_bench::Clock::time_point start = side_bench::Clock::now();
    if (!store.set_batch(std::move(items))) return 1;
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<std::pair<uint32_t, float>> pairs;
      // The 20 dimensions are drawn independently from 10,001 values, so one can come up twice in
      // a record.
      for (int j = 0; j < 20; ++j) pairs.emplace_back(sparse_dim(rng), 0.5f);
      if (!store.set_sparse(ids[i], SparseVector::from_pairs(pairs).value(),
                            util::Json{{"g", i % 5}})) {
        return 1;
      }
    }
    std::vector<Edge> edges;
    edges.reserve(n);
    // One edge in ten names an id without a record, which compaction drops.
    for (std::size_t i = 0; i < n; ++i) {
      // The ids ghost0, ghost10, ghost20 and so on are never stored; at full size they make 20,000
      // edges.
      const std::string to = i % 10 == 0 ? "ghost" + std::to_string(i) : ids[any(rng)];
      edges.push_back(Edge{ids[any(rng)], to, "e", 1.0f, std::nullopt});
    }
    if (!store.add_edges(std::move(edges))) return 1;
    std::vector<std::string> doomed = ids;
    std::shuffle(doomed.begin(), doomed.end(), rng);
    // The ids are distinct, so the shuffled prefix names exactly that many different records:
    // 200,000 * 3 / 10 = 60,000, or 6,000 with --quick. The exit check at the end relies on this.
    doomed.resize(n * 3 / 10);
    if (!store.delete_batch(doomed)) return 1;
    std::printf("built in %.1f s: %lu live of %lu slots, %lu edges\n",
                side_bench::seconds_since(start), static_cast<unsigned long>(store.len()),
                static_cast<unsigned long>(store.parts().records.slot_count()),
                static_cast<unsigned long>(store.edge_count()));
  }

  // With one run the median is that run's time. The lambda cannot return an exit code from main,
  // so a failure aborts.
  const double before_s = median_seconds(1, [&] {
    if (!store.rebuild_index()) std::abort();
  });
  uint64_t removed = 0;
  const double compact_s = median_seconds(1, [&] { removed = store.compact().value(); });
  const double after_s = median_seconds(1, [&] {
    if (!store.rebuild_index()) std::abort();
  });
  // The smaller peer time gives the larger, stricter ratio: 12 s against peers of 11 s and 10 s
  // counts as 1.2x.
  const double peer_s = std::min(before_s, after_s);
  std::printf("removed %lu slots; rebuild before %.2f s, after %.2f s; %lu edges left\n",
              static_cast<unsigned long>(removed), before_s, after_s,
              static_cast<unsigned long>(store.edge_count()));
  print_measure("compact()", compact_s, "s", "rebuild_index() on the live records", peer_s,
                compact_s / peer_s);
  // The exit status depends on the number of removed slots, not on the time ratio.
  return removed == n * 3 / 10 ? 0 : 1;
}
