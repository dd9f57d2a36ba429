// The roads of a segment merge on the same sources: a large frozen segment of N nodes and small
// ones holding n more, merged by extending a copy of the large graph and by rebuilding every
// vector on the pool. Prints, per (N, n): both times (medians), which one the merge's rule takes,
// and recall@10 of each merged graph against exact search. Flags: --dims D, --threads T (the
// pool's size is the machine's; T only enters the rule), --runs R, --sizes N:n,N:n,...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/side_bench_common.h"
#include "src/util/pool.h"
#include "src/vector/hnsw/merged_graph.h"
#include "src/vector/hnsw/segment_manager.h"

namespace {

using namespace vorbix;
using namespace vorbix::hnsw;
using side_bench::Clock;
using side_bench::seconds_since;

// Clustered points: 1000 centres in 24 latent dimensions, projected to `dims`, with noise.
std::vector<std::vector<float>> clustered(size_t n, size_t dims, uint64_t seed) {
  // The centres and the projection depend on dims alone, while the caller's seed drives the picks
  // and the noise. The large set, the small set and the queries, made with seeds 1, 2 and 3, are
  // therefore different points around the same centres; seeding this generator per call would put
  // the queries in another distribution.
  std::mt19937_64 rng(1000 + dims);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  constexpr size_t kLatent = 24, kCentres = 1000;
  std::vector<float> centres(kCentres * kLatent), w(kLatent * dims);
  for (float& x : centres) x = normal(rng);
  // 24 × 0.2041² is about 1, so a projected coordinate keeps roughly the spread of a latent one
  // whatever dims is.
  for (float& x : w) x = normal(rng) * 0.2041f;
  std::mt19937_64 pick_rng(seed);
  std::uniform_int_distribution<size_t> pick(0, kCentres - 1);
  std::vector<std::vector<float>> out(n, std::vector<float>(dims));
  std::vector<float> z(kLatent);
  for (auto& v : out) {
    const size_t c = pick(pick_rng);
    for (size_t j = 0; j < kLatent; ++j) z[j] = centres[c * kLatent + j] + 0.35f * normal(pick_rng);
    for (size_t d = 0; d < dims; ++d) {
      float s = 0.05f * normal(pick_rng);
      for (size_t j = 0; j < kLatent; ++j) s += z[j] * w[j * dims + d];
      v[d] = s;
    }
  }
  return out;
}

SharedFrozenSegment frozen(const SegmentConfig& config, std::vector<std::vector<float>> vectors,
                           uint32_t first, uint64_t id) {
  // Taken before the vectors are moved into the build.
  const size_t n = vectors.size();
  auto index = HNSWIndex::build_parallel(config.dimensions, config.params, config.distance_fn,
                                         false, std::move(vectors));
  if (!index) std::abort();
  std::vector<uint32_t> slots(n);
  // Slots run on from first, so with N = 100000 the large segment holds 0 to 99999 and the small
  // one starts at 100000, matching the positions in the combined list that recall is scored
  // against.
  for (size_t i = 0; i < n; ++i) slots[i] = first + static_cast<uint32_t>(i);
  return std::make_shared<const FrozenSegment>(
      FrozenSegment::from_index(std::move(*index), slots, id));
}

// Ranks every vector by exact squared L2 distance, which orders like the distance itself, and
// counts how many ids the index returns from the true ten. Ids must equal positions in all, and
// all must hold at least ten vectors. Equal distances go to the lower position.
double recall_at_10(const HNSWIndex& index, const std::vector<std::vector<float>>& all,
                    const std::vector<std::vector<float>>& queries) {
  size_t found = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<double, uint32_t>> d;
    d.reserve(all.size());
    for (uint32_t i = 0; i < all.size(); ++i) {
      double s = 0;
      for (size_t j = 0; j < q.size(); ++j) {
        const double t = double(q[j]) - double(all[i][j]);
        s += t * t;
      }
      d.emplace_back(s, i);
    }
    std::partial_sort(d.begin(), d.begin() + 10, d.end());
    std::set<uint32_t> want;
    for (int i = 0; i < 10; ++i) want.insert(d[i].second);
    auto hits = index.search(q, 10, 32);
    if (!hits) std::abort();
    for (const auto& h : *hits) found += want.count(h.id);
  }
  // With 200 queries the divisor is 2000, so 1990 matches give 0.995.
  return double(found) / (10.0 * queries.size());
}

}  // namespace

int main(int argc, char** argv) {
  size_t dims = 128;
  int runs = 3;
  uint64_t threads = util::pool_concurrency();
  std::string sizes = "100000:1,100000:10,100000:100,100000:1000,100000:10000,50000:50000";
  // Flags are read in pairs: an unknown flag is skipped along with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dims") dims = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--threads") threads = std::strtoull(argv[i + 1], nullptr, 10);
    if (flag == "--sizes") sizes = argv[i + 1];
  }
  // The metric has to stay L2, because recall_at_10 computes its exact answer with squared
  // differences. The heading printed below repeats 16 and 100 as text, so change them together.
  const SegmentConfig config = SegmentConfig::create(dims)
                                   .with_params(HNSWParams::for_store(16, 100))
                                   .with_distance(Metric::L2);
  std::printf("# merge roads: %zu dims, m 16, ef_construction 100, pool %llu, %s\n", dims,
              static_cast<unsigned long long>(util::pool_concurrency()), side_bench::cpu_model().c_str());
  std::printf("%9s %7s %11s %11s %11s %9s %9s %9s  %s\n", "N", "n", "one-by-one s", "pool s",
              "rebuild s", "recall 1", "recall p", "recall r", "rule");
  size_t pos = 0;
  while (pos < sizes.size()) {
    // For the last pair find returns npos, which min turns into the end of the string; pos then
    // lands one past the end and the loop stops. In "100000:1,50000:50000" the commas are taken as
    // 8 and 20, leaving pos at 9 and then 21.
    const size_t comma = std::min(sizes.find(',', pos), sizes.size());
    const std::string pair = sizes.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t colon = pair.find(':');
    const size_t big_n = std::strtoull(pair.substr(0, colon).c_str(), nullptr, 10);
    const size_t small_n = std::strtoull(pair.substr(colon + 1).c_str(), nullptr, 10);
    auto big = clustered(big_n, dims, 1);
    auto small = clustered(small_n, dims, 2);
    std::vector<std::vector<float>> all = big;
    all.insert(all.end(), small.begin(), small.end());
    const auto queries = clustered(200, dims, 3);
    // Both segments are built once per pair, outside the timers, and every road and run merges
    // these same two.
    std::vector<SharedFrozenSegment> segments{frozen(config, big, 0, 0),
                                              frozen(config, small, uint32_t(big_n), 1)};
    // One-by-one only where it stays within a few seconds.
    const bool one_by_one = small_n <= 5000;
    // When one-by-one is skipped, t1 stays empty and r1 stays 0, so the row shows -1.0000 and
    // 0.0000 there.
    std::vector<double> t1, tp, tr;
    double r1 = 0, rp = 0, rr = 0;
    for (int r = 0; r < runs; ++r) {
      if (one_by_one) {
        Clock::time_point t = Clock::now();
        auto e = extend_largest_segment(config, segments, MergeRoad::kExtendOneByOne);
        t1.push_back(seconds_since(t));
        if (!e || !*e) std::abort();
        // The clock has already been read, so the exact search isn't timed; it is scored on the
        // first run only.
        if (r == 0) r1 = recall_at_10(**e, all, queries);
      }
      Clock::time_point t = Clock::now();
      auto p = extend_largest_segment(config, segments, MergeRoad::kExtendOnThePool);
      tp.push_back(seconds_since(t));
      if (!p || !*p) std::abort();
      if (r == 0) rp = recall_at_10(**p, all, queries);
      t = Clock::now();
      // Collecting is timed as part of the rebuild, and is repeated each run because the build
      // consumes the collected vectors.
      auto collected = SegmentManager::collect_from_segments(segments);
      auto rebuilt = SegmentManager::build_merged_index(config, std::move(collected->first),
                                                        collected->second);
      tr.push_back(seconds_since(t));
      if (!rebuilt) std::abort();
      if (r == 0) rr = recall_at_10(rebuilt->first, all, queries);
    }
    // Works on a copy, so sorting leaves the samples alone. An even count gives the upper middle:
    // four runs take the third smallest.
    const auto med = [](std::vector<double> v) {
      if (v.empty()) return -1.0;
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const MergeRoad rule = merge_road(big_n, small_n, threads);
    std::printf("%9zu %7zu %11.4f %11.4f %11.4f %9.4f %9.4f %9.4f  %s\n", big_n, small_n,
                med(t1), med(tp), med(tr), r1, rp, rr,
                rule == MergeRoad::kExtendOneByOne  ? "one by one"
                : rule == MergeRoad::kExtendOnThePool ? "on the pool"
                                                      : "rebuild");
    // Shows each row as soon as its pair is done, even when the output goes to a pipe or file.
    std::fflush(stdout);
  }
  return 0;
}
