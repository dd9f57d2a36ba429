// Sparse benchmark: 100,000 sparse vectors of about 100 non-zeros (Zipf over
// 30,000 dimensions, weights in (0, 1]) and 1,000 queries of about 50,
// k = 10. Measures SparseIndex::search on one thread and over the pool, the
// store's filtered sparse search with a 10 % bitmap, and hybrid_sparse_search
// with 128-dimension dense vectors. Peer: exhaustive exact scoring of every
// vector by merging sorted index lists with the same multiply-add order, so
// scores are identical; the top-k lists are checked to agree.
// --quick: 20,000 vectors and 200 queries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/side_bench_common.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/store_search.h"
#include "src/vector/store/vector_store.h"

namespace {

using namespace vorbix;
using side_bench::median_seconds;
using side_bench::print_measure;

constexpr uint32_t kSparseDims = 30'000;
constexpr uint64_t kK = 10;
constexpr std::size_t kDenseDims = 128;

class Zipf {
 public:
  Zipf(uint32_t n, double s) : cdf_(n) {
    double total = 0;
    for (uint32_t i = 0; i < n; ++i) {
      total += 1.0 / std::pow(double(i + 1), s);
      cdf_[i] = total;
    }
    for (double& c : cdf_) c /= total;
  }
  uint32_t operator()(std::mt19937_64& rng) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    return static_cast<uint32_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// `nnz` distinct Zipf-drawn dimensions with weights in (0, 1].
SparseVector random_sparse(std::mt19937_64& rng, Zipf& zipf, std::size_t nnz) {
  std::vector<std::pair<uint32_t, float>> pairs;
  std::unordered_set<uint32_t> seen;
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  while (pairs.size() < nnz) {
    const uint32_t dim = zipf(rng);
    if (seen.insert(dim).second) pairs.emplace_back(dim, 1.0f - u(rng));
  }
  return SparseVector::from_pairs(pairs).value();
}

// The peer: every vector scored by a merge of the two sorted index lists,
// adding weight * query value in ascending dimension order (the query's own
// order), so each score is bit-identical to the index's.
std::vector<SparseHit> exhaustive(const std::vector<SparseVector>& vectors,
                                  const std::vector<uint32_t>* slots, const SparseVector& q,
                                  uint64_t k) {
  std::vector<SparseHit> scores;
  auto score_one = [&](uint32_t slot) {
    const SparseVector& v = vectors[slot];
    float score = 0.0f;
    bool touched = false;
    std::size_t a = 0, b = 0;
    while (a < v.indices.size() && b < q.indices.size()) {
      if (v.indices[a] < q.indices[b]) {
        ++a;
      } else if (v.indices[a] > q.indices[b]) {
        ++b;
      } else {
        score += v.values[a] * q.values[b];
        touched = true;
        ++a;
        ++b;
      }
    }
    if (touched) scores.emplace_back(slot, score);
  };
  if (slots != nullptr) {
    for (uint32_t s : *slots) score_one(s);
  } else {
    for (uint32_t s = 0; s < vectors.size(); ++s) score_one(s);
  }
  return top_k_from_scores(scores, k);
}

// Same hits as (slot, score bits), whatever the order among equal scores.
bool same_hits(std::vector<SparseHit> a, std::vector<SparseHit> b) {
  auto key = [](std::vector<SparseHit>& v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  return key(a) == key(b);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t n = quick ? 20'000 : 100'000;
  const std::size_t n_queries = quick ? 200 : 1'000;
  const std::size_t peer_queries = quick ? 50 : 100;

  side_bench::print_header(
      "sparse_bench", std::to_string(n) + " sparse vectors (100 nnz, Zipf s=1 over 30,000 dims), " +
                          std::to_string(n_queries) + " queries (50 nnz), k 10");
  std::mt19937_64 rng(2024);
  Zipf zipf(kSparseDims, 1.0);
  std::vector<SparseVector> vectors;
  vectors.reserve(n);
  double nnz = 0;
  for (std::size_t i = 0; i < n; ++i) {
    vectors.push_back(random_sparse(rng, zipf, 100));
    nnz += vectors.back().size();
  }
  std::vector<SparseVector> queries;
  for (std::size_t i = 0; i < n_queries; ++i) queries.push_back(random_sparse(rng, zipf, 50));

  SparseIndex index;
  const double insert_s = median_seconds(1, [&] {
    for (std::size_t i = 0; i < n; ++i) index.insert(static_cast<uint32_t>(i), vectors[i]);
  });
  std::printf("mean non-zeros %.1f; index built in %.2f s\n", nnz / double(n), insert_s);

  // Agreement with the exhaustive peer, and its speed.
  std::vector<std::vector<SparseHit>> truth(peer_queries);
  const double peer_s = median_seconds(1, [&] {
    for (std::size_t i = 0; i < peer_queries; ++i) {
      truth[i] = exhaustive(vectors, nullptr, queries[i], kK);
    }
  });
  const double peer_qps = double(peer_queries) / peer_s;
  std::size_t agree = 0;
  for (std::size_t i = 0; i < peer_queries; ++i) {
    agree += same_hits(index.search(queries[i], kK), truth[i]);
  }
  std::printf("top-10 agreement with the exhaustive peer: %zu / %zu queries\n", agree,
              peer_queries);

  std::vector<std::vector<SparseHit>> out(n_queries);
  const double one_s = median_seconds(3, [&] {
    for (std::size_t i = 0; i < n_queries; ++i) out[i] = index.search(queries[i], kK);
  });
  const double one_qps = double(n_queries) / one_s;
  print_measure("SparseIndex::search QPS, 1 thread", one_qps, "QPS", "exhaustive merge, 1 thread",
                peer_qps, one_qps / peer_qps);
  const double pool_s = median_seconds(3, [&] {
    util::fork_join(n_queries, [&](std::size_t i) { out[i] = index.search(queries[i], kK); });
  });
  const double pool_qps = double(n_queries) / pool_s;
  print_measure("SparseIndex::search QPS, pool", pool_qps, "QPS", "exhaustive merge, 1 thread",
                peer_qps, pool_qps / peer_qps);

  // The same records in a store, with dense vectors and a "bucket" field
  // that the metadata index answers (bucket 0 holds 10 % of the slots).
  VectorStore store = VectorStoreOptions::build({}).value();
  {
    std::normal_distribution<float> normal;
    std::vector<BatchItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> dense(kDenseDims);
      for (float& x : dense) x = normal(rng);
      items.push_back(BatchItem{"r" + std::to_string(i), Vector{std::move(dense)},
                                util::Json{{"bucket", i % 10}}});
    }
    const side_bench::Clock::time_point start = side_bench::Clock::now();
    if (!store.set_batch(std::move(items))) return 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (!store.set_sparse("r" + std::to_string(i), vectors[i], util::Json{{"bucket", i % 10}})) {
        return 1;
      }
    }
    std::printf("store with dense and sparse vectors built in %.1f s\n",
                side_bench::seconds_since(start));
  }
  const MetadataFilter bucket0 = MetadataFilter::eq("bucket", 0);
  std::vector<uint32_t> bucket0_slots;
  for (uint32_t s = 0; s < n; s += 10) bucket0_slots.push_back(s);

  std::vector<std::vector<SparseHit>> filtered_truth(peer_queries);
  const double fpeer_s = median_seconds(1, [&] {
    for (std::size_t i = 0; i < peer_queries; ++i) {
      filtered_truth[i] = exhaustive(vectors, &bucket0_slots, queries[i], kK);
    }
  });
  const double fpeer_qps = double(peer_queries) / fpeer_s;
  std::size_t fagree = 0;
  for (std::size_t i = 0; i < peer_queries; ++i) {
    std::vector<SparseHit> hits;
    const std::vector<SearchResult> results = store.sparse_search(queries[i], kK, &bucket0).value();
    for (const SearchResult& r : results) {
      hits.emplace_back(static_cast<uint32_t>(std::stoul(r.id.substr(1))), -r.distance);
    }
    fagree += same_hits(hits, filtered_truth[i]);
  }
  std::printf("filtered top-10 agreement with the exhaustive peer: %zu / %zu queries\n", fagree,
              peer_queries);
  std::size_t sink = 0;
  const double filt_s = median_seconds(3, [&] {
    for (std::size_t i = 0; i < n_queries; ++i) {
      sink += store.sparse_search(queries[i], kK, &bucket0).value().size();
    }
  });
  const double filt_qps = double(n_queries) / filt_s;
  print_measure("sparse_search QPS, 10 % bitmap, 1 thread", filt_qps, "QPS",
                "exhaustive merge, 1 thread", peer_qps, filt_qps / peer_qps);
  print_measure("sparse_search QPS, 10 % bitmap, 1 thread", filt_qps, "QPS",
                "exhaustive merge over the 10 % only", fpeer_qps, filt_qps / fpeer_qps);

  // Hybrid: dense graph search and sparse search fused. Peer: an exact dense
  // scan plus the exhaustive sparse scoring.
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> dense_queries(n_queries, std::vector<float>(kDenseDims));
  for (auto& q : dense_queries) {
    for (float& x : q) x = normal(rng);
  }
  const double hpeer_s = median_seconds(1, [&] {
    for (std::size_t i = 0; i < peer_queries; ++i) {
      sink +=
          brute_force_search(store.parts().records, dense_queries[i], 4 * kK, Metric::L2).size();
      sink += exhaustive(vectors, nullptr, queries[i], 4 * kK).size();
    }
  });
  const double hpeer_qps = double(peer_queries) / hpeer_s;
  const double hyb_s = median_seconds(3, [&] {
    for (std::size_t i = 0; i < n_queries; ++i) {
      sink +=
          store.hybrid_sparse_search(dense_queries[i], queries[i], kK, 0.5f, nullptr).value().size();
    }
  });
  const double hyb_qps = double(n_queries) / hyb_s;
  print_measure("hybrid_sparse_search QPS, 1 thread", hyb_qps, "QPS",
                "exact dense scan + exhaustive sparse", hpeer_qps, hyb_qps / hpeer_qps);
  std::printf("(checksum %zu)\n", sink);
  return agree == peer_queries && fagree == peer_queries ? 0 : 1;
}
