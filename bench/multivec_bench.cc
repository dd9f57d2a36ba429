// Multi-vector benchmark: 10,000 documents x 32 tokens x 128 dimensions of
// clustered synthetic tokens, default encoder settings (8 repetitions,
// 4 bits, d_proj 16: fde_dim 2048), 32-token queries, k = 10.
//  1. Rerank path: QPS and recall@10 against the exact MaxSim ranking of all
//     documents.
//  2. Exact path on 5,000 documents: QPS and effective GFLOP/s, against the
//     dot-kernel throughput of one thread (measured here) times the hardware
//     threads.
//  3. Insert throughput through VectorStore::store with pool_factor 2.
// --quick: 2,000 documents, fewer queries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/side_bench_common.h"
#include "src/distance/ops.h"
#include "src/vector/muvera/pooling.h"
#include "src/vector/store/store_test_support.h"
#include "src/vector/store/vector_store.h"

namespace {

using namespace vorbix;
using side_bench::median_seconds;
using side_bench::print_measure;

constexpr std::size_t kTokenDim = 128;
constexpr std::size_t kTokens = 32;
constexpr std::size_t kClusters = 64;
constexpr std::size_t kAspects = 4;
constexpr uint64_t kK = 10;

void normalize(std::vector<float>& v) {
  float norm = std::sqrt(distance::norm_squared(v));
  if (norm > 0) {
    for (float& x : v) x /= norm;
  }
}

std::vector<float> around(const std::vector<float>& center, float sigma, std::mt19937_64& rng) {
  std::normal_distribution<float> normal(0.0f, sigma);
  std::vector<float> v = center;
  for (float& x : v) x += normal(rng);
  normalize(v);
  return v;
}

// Documents are mixtures of four aspects, each near one of 64 cluster
// centres (the first two near the document's own cluster); tokens lie near
// their aspect, within `token_sigma` per component. A query redraws the
// tokens of one document's aspects.
struct Corpus {
  std::vector<std::vector<float>> centers;
  std::vector<std::vector<std::vector<float>>> aspects;  // per document
  std::vector<TokenList> docs;

  float token_sigma;

  Corpus(std::size_t n, float sigma, std::mt19937_64& rng) : token_sigma(sigma) {
    std::normal_distribution<float> normal;
    centers.resize(kClusters, std::vector<float>(kTokenDim));
    for (auto& c : centers) {
      for (float& x : c) x = normal(rng);
      normalize(c);
    }
    std::uniform_int_distribution<std::size_t> cluster(0, kClusters - 1);
    for (std::size_t d = 0; d < n; ++d) {
      const std::size_t own = cluster(rng);
      std::vector<std::vector<float>> doc_aspects;
      for (std::size_t a = 0; a < kAspects; ++a) {
        doc_aspects.push_back(around(centers[a < 2 ? own : cluster(rng)], 0.06f, rng));
      }
      docs.push_back(tokens_of(doc_aspects, rng));
      aspects.push_back(std::move(doc_aspects));
    }
  }

  TokenList tokens_of(const std::vector<std::vector<float>>& doc_aspects,
                      std::mt19937_64& rng) const {
    TokenList tokens;
    for (std::size_t t = 0; t < kTokens; ++t) {
      tokens.push_back(around(doc_aspects[t % kAspects], token_sigma, rng));
    }
    return tokens;
  }
};

// Fills a multi-vector store with documents [0, n): the encodings through
// one parallel batch build, the tokens in slot order.
VectorStore build_store(const Corpus& corpus, std::size_t n) {
  VectorStore store = VectorStore::multi_vector_with(kTokenDim, MultiVectorConfig{}).value();
  std::vector<BatchItem> items;
  items.reserve(n);
  for (std::size_t d = 0; d < n; ++d) {
    const std::vector<TokenView> views = token_views(corpus.docs[d]);
    items.push_back(BatchItem{"doc" + std::to_string(d),
                              Vector{store.parts().muvera_encoder->encode_document(views)},
                              util::Json::object()});
  }
  if (!store.set_batch(std::move(items))) std::abort();
  for (std::size_t d = 0; d < n; ++d) {
    if (!store_testing::test_parts(store).multivec_storage->add(token_views(corpus.docs[d])))
      std::abort();
  }
  return store;
}

// Single-thread GFLOP/s of the dot kernel on 128-float pairs in cache.
double dot_kernel_gflops() {
  std::mt19937_64 rng(1);
  std::normal_distribution<float> normal;
  std::vector<float> a(kTokens * kTokenDim), b(kTokens * kTokenDim);
  for (float& x : a) x = normal(rng);
  for (float& x : b) x = normal(rng);
  constexpr int kReps = 2'000;
  float sink = 0;
  const double s = median_seconds(5, [&] {
    for (int r = 0; r < kReps; ++r) {
      for (std::size_t i = 0; i < kTokens; ++i) {
        for (std::size_t j = 0; j < kTokens; ++j) {
          sink += distance::dot_product(&a[i * kTokenDim], &b[j * kTokenDim], kTokenDim);
        }
      }
    }
  });
  if (sink == 12345.678f) std::printf(" ");
  return double(kReps) * kTokens * kTokens * kTokenDim * 2 / s / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t n_docs = quick ? 2'000 : 10'000;
  const std::size_t n_exact = quick ? 1'000 : 5'000;
  const std::size_t n_queries = quick ? 30 : 100;
  const std::size_t n_inserts = quick ? 300 : 2'000;

  side_bench::print_header(
      "multivec_bench",
      std::to_string(n_docs) + " documents x 32 tokens x 128 dims (64 clusters, 4 aspects each, "
                               "tokens near their aspect), 8 repetitions, 4 bits, d_proj 16 "
                               "(fde_dim 2048), k 10");
  std::mt19937_64 rng(99);
  const SearchOptions rerank = SearchOptions().with_rerank(Rerank::on());
  // Tokens tightly clustered around their aspects (the target's data), then
  // spread as widely as the aspects of one cluster are, where documents of a
  // cluster are near-ties under MaxSim.
  std::vector<TokenList> queries;
  std::optional<Corpus> kept;
  std::vector<TokenList> kept_queries;
  for (const float sigma : {0.02f, 0.05f}) {
    const Corpus corpus(n_docs, sigma, rng);
    queries.clear();
    std::uniform_int_distribution<std::size_t> any_doc(0, n_docs - 1);
    for (std::size_t q = 0; q < n_queries; ++q) {
      queries.push_back(corpus.tokens_of(corpus.aspects[any_doc(rng)], rng));
    }
    side_bench::Clock::time_point start = side_bench::Clock::now();
    const VectorStore store = build_store(corpus, n_docs);
    std::printf("token sigma %.2f: store of %zu documents built in %.1f s\n", sigma, n_docs,
                side_bench::seconds_since(start));

    // Exact MaxSim over every document: the truth for recall.
    std::vector<std::vector<TokenView>> all_docs;
    for (const TokenList& d : corpus.docs) all_docs.push_back(token_views(d));
    std::vector<std::vector<std::size_t>> truth(n_queries);
    for (std::size_t q = 0; q < n_queries; ++q) {
      const std::vector<float> scores = maxsim_batch_par(token_views(queries[q]), all_docs);
      std::vector<std::size_t> order(scores.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::partial_sort(order.begin(), order.begin() + kK, order.end(),
                        [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
      truth[q].assign(order.begin(), order.begin() + kK);
    }

    std::vector<std::vector<SearchResult>> results(n_queries);
    const double rerank_s = median_seconds(3, [&] {
      for (std::size_t q = 0; q < n_queries; ++q) {
        const std::vector<TokenView> views = token_views(queries[q]);
        // The rerank path itself, also where the store is small enough for
        // the exact path (the quick run).
        results[q] = store.search_multi_rerank(views, kK, 20).value();
      }
    });
    double hits = 0;
    for (std::size_t q = 0; q < n_queries; ++q) {
      std::unordered_set<std::size_t> want(truth[q].begin(), truth[q].end());
      for (const SearchResult& r : results[q]) hits += want.count(std::stoul(r.id.substr(3)));
    }
    const double recall = hits / double(n_queries * kK);
    char label[64];
    std::snprintf(label, sizeof label, "token sigma %.2f", sigma);
    print_measure(std::string("rerank path QPS, 1 thread, ") + label,
                  double(n_queries) / rerank_s, "QPS");
    if (sigma == 0.02f) {
      print_measure(std::string("rerank path recall@10, ") + label, recall, "recall", "target",
                    0.9, recall / 0.9);
    } else {
      print_measure(std::string("rerank path recall@10, ") + label, recall, "recall");
    }

    // The lever: more candidates.
    double wide_hits = 0;
    for (std::size_t q = 0; q < n_queries; ++q) {
      std::unordered_set<std::size_t> want(truth[q].begin(), truth[q].end());
      const std::vector<TokenView> views = token_views(queries[q]);
      const std::vector<SearchResult> wide = store.search_multi_rerank(views, kK, 50).value();
      for (const SearchResult& r : wide) wide_hits += want.count(std::stoul(r.id.substr(3)));
    }
    print_measure(std::string("rerank factor 50 recall@10, ") + label,
                  wide_hits / double(n_queries * kK), "recall");

    // Where recall is lost: the same rerank over the exact 200 best
    // encodings (no graph) shows what the encoding alone allows.
    double fde_hits = 0;
    for (std::size_t q = 0; q < n_queries; ++q) {
      const std::vector<TokenView> views = token_views(queries[q]);
      const std::vector<float> fde = store.parts().muvera_encoder->encode_query(views);
      const std::vector<CandidatePair> best =
          brute_force_search(store.parts().records, fde, kK * 20, Metric::InnerProduct);
      std::vector<std::pair<float, std::size_t>> reranked;
      for (const CandidatePair& c : best) {
        reranked.emplace_back(maxsim(views, all_docs[c.slot]), c.slot);
      }
      std::sort(reranked.begin(), reranked.end(), std::greater<>());
      std::unordered_set<std::size_t> want(truth[q].begin(), truth[q].end());
      for (std::size_t i = 0; i < kK && i < reranked.size(); ++i) {
        fde_hits += want.count(reranked[i].second);
      }
    }
    print_measure(std::string("recall@10 over exact top-200 FDEs, ") + label,
                  fde_hits / double(n_queries * kK), "recall");
    if (!kept) {
      kept.emplace(corpus);
      kept_queries = queries;
    }
  }
  // The exact path and the inserts run on the clustered corpus.
  const Corpus& corpus = *kept;
  queries = std::move(kept_queries);

  // Exact path: a store of n_exact documents (1 to 5,000 live records).
  const VectorStore small = build_store(corpus, n_exact);
  std::size_t sink = 0;
  const double exact_s = median_seconds(3, [&] {
    for (std::size_t q = 0; q < n_queries; ++q) {
      const std::vector<TokenView> views = token_views(queries[q]);
      sink += small.query_with_options(QueryData::multi(views), kK, rerank).value().size();
    }
  });
  const double exact_gflops = double(n_queries) * double(n_exact) * kTokens * kTokens * kTokenDim *
                              2 / exact_s / 1e9;
  const double kernel = dot_kernel_gflops();
  const unsigned threads = std::thread::hardware_concurrency();
  print_measure("exact path QPS (" + std::to_string(n_exact) + " docs)",
                double(n_queries) / exact_s, "QPS");
  print_measure("exact path effective throughput", exact_gflops, "GFLOP/s",
                "dot kernel x " + std::to_string(threads) + " threads", kernel * threads,
                exact_gflops / (kernel * threads));

  // Inserts through store(), pooled to 16 tokens each.
  MultiVectorConfig pooled;
  pooled.pool_factor = 2;
  VectorStore inserts = VectorStore::multi_vector_with(kTokenDim, pooled).value();
  const double insert_s = median_seconds(1, [&] {
    for (std::size_t d = 0; d < n_inserts; ++d) {
      if (!inserts.store("doc" + std::to_string(d), token_views(corpus.docs[d]),
                         util::Json::object())) {
        std::abort();
      }
    }
  });
  print_measure("store() throughput, pool_factor 2", double(n_inserts) / insert_s, "docs/s");
  std::printf("(%zu inserts into an empty store; checksum %zu)\n", n_inserts, sink);
  return 0;
}
