// Filtered search, graph walk against exact scan. On clustered stores of
// several sizes (the generator of bench/data.py: 1,000 centres in a 24-d
// latent space, projected), for filters admitting from one in a thousand to
// four in ten of the records and for several ef: the time of one query
// through the graph (each segment's filtered search with the predicate the
// store builds for an index-answered filter) and through the exact scan of
// the admitted slots, both from the filter's bitmap, with the graph's
// recall@10. The admitted count at which the scan stops paying is what the
// store's exact-scan rule is fitted to; the last column shows which path the
// store takes now.
// Usage: filter_rule_bench [--n 10000,40000,160000] [--dims 64] [--ef 10,40,100,400]
//                          [--queries 100] [--segments 1] [--quick]
// Times are the calling thread's CPU time (a shared machine moves it less
// than the wall clock), medians of three passes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/side_bench_common.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/store_search.h"
#include "src/vector/store/vector_store.h"

namespace {

using vorbix::BatchItem;
using vorbix::BitmapSlotFilter;
using vorbix::CandidatePair;
using vorbix::LiveSlotBits;
using vorbix::MetadataFilter;
using vorbix::Vector;
using vorbix::VectorStore;
using vorbix::VectorStoreOptions;
using vorbix::util::Bitmap;
using vorbix::util::Json;

constexpr std::size_t kK = 10;
constexpr std::size_t kLatent = 24;
constexpr std::size_t kCentres = 1000;
constexpr uint32_t kGroups = 1000;  // metadata "g" = i % kGroups

std::vector<uint64_t> parse_list(const char* text) {
  std::vector<uint64_t> out;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    out.push_back(std::strtoull(p, &end, 10));
    p = *end == ',' ? end + 1 : end;
    if (end == p && *p != '\0') break;
  }
  return out;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// n data points and q queries of the clustered set, row by row.
struct Points {
  std::vector<std::vector<float>> data;
  std::vector<std::vector<float>> queries;
};

Points clustered(std::size_t n, std::size_t q, std::size_t d) {
  std::mt19937_64 rng(1000 + d);
  std::normal_distribution<float> normal;
  std::vector<float> centres(kCentres * kLatent);
  for (float& c : centres) c = normal(rng);
  std::vector<float> w(kLatent * d);
  const float scale = std::sqrt(1.0f / kLatent);
  for (float& x : w) x = normal(rng) * scale;
  auto draw = [&](std::mt19937_64& g, std::size_t count) {
    std::vector<std::vector<float>> rows(count, std::vector<float>(d, 0.0f));
    std::vector<float> z(kLatent);
    for (auto& row : rows) {
      const std::size_t c = g() % kCentres;
      for (std::size_t j = 0; j < kLatent; ++j) z[j] = centres[c * kLatent + j] + 0.35f * normal(g);
      for (std::size_t j = 0; j < kLatent; ++j) {
        for (std::size_t i = 0; i < d; ++i) row[i] += z[j] * w[j * d + i];
      }
      for (float& x : row) x += 0.05f * normal(g);
    }
    return rows;
  };
  Points p;
  p.data = draw(rng, n);
  std::mt19937_64 query_rng(2000 + d);
  p.queries = draw(query_rng, q);
  return p;
}

// The store in `segments` set_batch calls of equal parts (the later ones
// become frozen segments).
VectorStore build_store(const Points& p, std::size_t segments) {
  VectorStore store = VectorStoreOptions::build({}).value();
  const std::size_t n = p.data.size();
  for (std::size_t s = 0; s < segments; ++s) {
    std::vector<BatchItem> items;
    for (std::size_t i = s * n / segments; i < (s + 1) * n / segments; ++i) {
      items.push_back(BatchItem{std::to_string(i), Vector{p.data[i]},
                                Json{{"g", static_cast<uint32_t>(i % kGroups)}}});
    }
    if (!store.set_batch(std::move(items))) {
      std::fprintf(stderr, "set_batch failed\n");
      std::exit(1);
    }
  }
  return store;
}

// The graph's answer for an index-answered filter, as the store asks every
// segment for it.
std::vector<CandidatePair> graph_answer(const VectorStore& store, std::span<const float> query,
                                        uint64_t ef, const Bitmap& bitmap) {
  const auto& records = store.parts().records;
  const uint64_t nodes = store.parts().segments->len();
  const uint64_t k = std::min<uint64_t>(kK, nodes);
  const uint64_t beam = std::min(ef, nodes);
  std::expected<std::vector<vorbix::hnsw::SegmentSearchResult>, vorbix::hnsw::HNSWError> hits;
  const double admitted = static_cast<double>(bitmap.cardinality());
  if (admitted <= 0.4 * static_cast<double>(records.slot_count())) {
    hits =
        store.parts().segments->search_with_filter(query, k, beam, LiveSlotBits(records, bitmap));
  } else {
    hits = store.parts().segments->search_with_filter(query, k, beam,
                                                      BitmapSlotFilter{&records, &bitmap});
  }
  std::vector<CandidatePair> out;
  for (const auto& h : hits.value()) out.push_back({h.slot, h.distance});
  return out;
}

template <typename Body>
double median_query_micros(std::size_t queries, Body&& body) {
  std::vector<double> passes;
  for (int run = 0; run < 3; ++run) {
    const double start = thread_cpu_seconds();
    for (std::size_t q = 0; q < queries; ++q) body(q);
    passes.push_back((thread_cpu_seconds() - start) * 1e6 / static_cast<double>(queries));
  }
  return vorbix::side_bench::median(passes);
}

void run(std::size_t n, std::size_t d, std::size_t segments, std::size_t nq,
         const std::vector<uint64_t>& efs) {
  const Points p = clustered(n, nq, d);
  const VectorStore store = build_store(p, segments);
  std::printf("\nn %zu, d %zu, %zu segment(s) (%llu frozen)\n", n, d, segments,
              static_cast<unsigned long long>(store.parts().segments->frozen_count()));
  std::printf("%8s %9s %5s %10s %10s %8s %8s %6s\n", "admitted", "share", "ef", "graph us",
              "exact us", "g/e", "recall", "store");
  for (uint32_t below : {1u, 2u, 5u, 10u, 20u, 50u, 100u, 200u, 400u}) {
    const MetadataFilter filter = MetadataFilter::lt("g", below);
    const Bitmap bitmap = filter.evaluate_bitmap(store.parts().metadata_index).value();
    const uint64_t admitted = bitmap.cardinality();
    for (uint64_t ef : efs) {
      const uint64_t beam = std::max<uint64_t>(ef, kK);
      std::vector<std::vector<CandidatePair>> exact(nq);
      const double exact_us = median_query_micros(nq, [&](std::size_t q) {
        const Bitmap b = filter.evaluate_bitmap(store.parts().metadata_index).value();
        exact[q] = vorbix::brute_force_filtered_slots(store.parts().records, p.queries[q], kK, &b,
                                                      filter, store.metric());
      });
      std::size_t hit = 0, want = 0;
      const double graph_us = median_query_micros(nq, [&](std::size_t q) {
        const Bitmap b = filter.evaluate_bitmap(store.parts().metadata_index).value();
        const std::vector<CandidatePair> got = graph_answer(store, p.queries[q], beam, b);
        std::set<uint64_t> truth;
        for (const CandidatePair& c : exact[q]) truth.insert(c.slot);
        want += truth.size();
        for (const CandidatePair& c : got) hit += truth.count(c.slot);
      });
      const bool exact_taken =
          static_cast<double>(admitted) <= vorbix::exact_scan_bound(beam, *store.parts().segments);
      std::printf("%8llu %8.2f%% %5llu %10.1f %10.1f %8.2f %8.4f %6s\n",
                  static_cast<unsigned long long>(admitted),
                  100.0 * static_cast<double>(admitted) / static_cast<double>(n),
                  static_cast<unsigned long long>(beam), graph_us, exact_us, graph_us / exact_us,
                  want == 0 ? 1.0 : static_cast<double>(hit) / static_cast<double>(want),
                  exact_taken ? "exact" : "graph");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> ns = {10000, 40000, 160000};
  std::vector<uint64_t> dims = {64};
  std::vector<uint64_t> efs = {10, 40, 100, 400};
  std::size_t queries = 100;
  std::size_t segments = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--quick") {
      ns = {10000, 40000};
      queries = 50;
    } else if (arg == "--n" && has_value) {
      ns = parse_list(argv[++i]);
    } else if (arg == "--dims" && has_value) {
      dims = parse_list(argv[++i]);
    } else if (arg == "--ef" && has_value) {
      efs = parse_list(argv[++i]);
    } else if (arg == "--queries" && has_value) {
      queries = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--segments" && has_value) {
      segments = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  std::printf("filter_rule_bench: clustered sets, k %zu, %zu queries; CPU: %s\nbuild: %s\n", kK,
              queries, vorbix::side_bench::cpu_model().c_str(), VORBIX_BUILD_FLAGS);
  for (uint64_t d : dims) {
    for (uint64_t n : ns) run(n, d, segments, queries, efs);
  }
  return 0;
}
