// Edge benchmark: 1,000,000 edges over 100,000 ids (power-law out-degree,
// three types). Measures add_edges throughput into an in-memory store, the
// QPS of traverse (depth 2), has_path (depth 4), shortest_path (depth 6) and
// subgraph (depth 1) on one thread, and to_bytes / from_bytes speed. The
// peers are the targets: 20,000 traverse QPS, 1M edges decoded within 1 s.
// --quick: 100,000 edges over 10,000 ids.
#include <cmath>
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

// Number of start and target pairs drawn once and shared by the query measures.
constexpr std::size_t kQueries = 2'000;
// The deep queries use the first pairs of the same arrays, so this must not exceed kQueries.
constexpr std::size_t kDeepQueries = 200;

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const std::size_t n_ids = quick ? 10'000 : 100'000;
  const std::size_t n_edges = quick ? 100'000 : 1'000'000;

  side_bench::print_header("edge_bench", std::to_string(n_edges) + " edges over " +
                                             std::to_string(n_ids) +
                                             " ids, power-law out-degree (Pareto 2.0), 3 types");
  std::mt19937_64 rng(7);
  std::vector<std::string> ids(n_ids);
  for (std::size_t i = 0; i < n_ids; ++i) ids[i] = "node_" + std::to_string(i);
  // Out-degree weights from a Pareto law, scaled so that they sum to n_edges.
  std::vector<double> weight(n_ids);
  double total = 0;
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (double& w : weight) {
    // Inverse-transform sampling: u lies in [0, 1), so 1 - u is never 0 and the weight is at least
    // 1. A draw of 0.75 gives 1 / sqrt(0.25) = 2.
    w = 1.0 / std::pow(1.0 - u(rng), 1.0 / 2.0);
    total += w;
  }
  const char* types[] = {"cites", "links", "owns"};
  std::vector<Edge> edges;
  edges.reserve(n_edges);
  std::uniform_int_distribution<std::size_t> any_id(0, n_ids - 1);
  for (std::size_t i = 0; i < n_ids && edges.size() < n_edges; ++i) {
    // Each id gets its share of the edges, rounded. If the weights sum to 200,000, a weight of 2
    // in a million edges gives out-degree 10. Rounding can make the sum too large or too small, so
    // both loops stop at n_edges and a later loop fills any gap.
    const std::size_t degree = static_cast<std::size_t>(std::llround(weight[i] / total * n_edges));
    for (std::size_t d = 0; d < degree && edges.size() < n_edges; ++d) {
      // The type follows the running edge number, which spreads the three types evenly whatever
      // the degrees are.
      edges.push_back(Edge{ids[i], ids[any_id(rng)], types[edges.size() % 3], 1.0f, std::nullopt});
    }
  }
  // These extra edges start at uniformly drawn ids, outside the power law.
  while (edges.size() < n_edges) {
    edges.push_back(
        Edge{ids[any_id(rng)], ids[any_id(rng)], types[edges.size() % 3], 1.0f, std::nullopt});
  }

  VectorStore store = VectorStoreOptions::build({}).value();
  const double add_s = median_seconds(1, [&] {
    if (!store.add_edges(edges)) std::abort();
  });
  std::printf("distinct edges %lu\n", static_cast<unsigned long>(store.edge_count()));
  // The rate counts the edges handed in, not the distinct ones, since repeated edges have to be
  // processed too.
  print_measure("add_edges throughput (in memory)", double(n_edges) / add_s, "edges/s");

  // Drawn before any timing, so query i has the same start in each measure, and the same target in
  // both path measures.
  std::vector<std::string> starts(kQueries), targets(kQueries);
  for (std::size_t i = 0; i < kQueries; ++i) {
    starts[i] = ids[any_id(rng)];
    targets[i] = ids[any_id(rng)];
  }
  std::size_t sink = 0;
  // Deep walks that find nothing cover most of the graph, so they run fewer
  // queries.
  auto qps = [&](auto&& one, std::size_t queries = kQueries, int runs = 3) {
    const double s = median_seconds(runs, [&] {
      for (std::size_t i = 0; i < queries; ++i) sink += one(i);
    });
    return double(queries) / s;
  };
  const double traverse_qps =
      qps([&](std::size_t i) { return store.traverse(starts[i], EdgeDirection::Outgoing, 2).size(); });
  print_measure("traverse depth 2 QPS, 1 thread", traverse_qps, "QPS", "target", 20'000.0,
                traverse_qps / 20'000.0);
  // Counted outside the timing over the same pairs, so that the printed rate can be read together
  // with how many searches succeed.
  std::size_t found = 0;
  for (std::size_t i = 0; i < kDeepQueries; ++i) {
    found += store.has_path(starts[i], targets[i], EdgeDirection::Outgoing, 4);
  }
  const double has_path_qps = qps(
      [&](std::size_t i) {
        return std::size_t{store.has_path(starts[i], targets[i], EdgeDirection::Outgoing, 4)};
      },
      kDeepQueries);
  print_measure("has_path depth 4 QPS, 1 thread", has_path_qps, "QPS");
  // A single run, unlike the default of three, because searches to depth 6 are the longest here.
  const double shortest_qps = qps(
      [&](std::size_t i) {
        auto path = store.shortest_path(starts[i], targets[i], EdgeDirection::Outgoing, 6);
        // A pair without a path adds 0 to the sum.
        return path ? path->size() : 0;
      },
      kDeepQueries, 1);
  print_measure("shortest_path depth 6 QPS, 1 thread", shortest_qps, "QPS");
  const double subgraph_qps = qps([&](std::size_t i) {
    return store.subgraph(starts[i], 1, EdgeDirection::Both).edges.size();
  });
  print_measure("subgraph depth 1 QPS, 1 thread", subgraph_qps, "QPS");
  std::printf("(random pairs: has_path depth 4 finds a path for %zu of %zu)\n", found,
              kDeepQueries);

  // Filled again by each encoding run; the last result is what the decoder reads and what mb is
  // computed from.
  std::vector<uint8_t> bytes;
  const double encode_s =
      median_seconds(3, [&] { bytes = store.parts().edge_store->to_bytes().value(); });
  const double mb = double(bytes.size()) / 1e6;
  print_measure("to_bytes", mb / encode_s, "MB/s");
  double decoded_edges = 0;
  const double decode_s = median_seconds(3, [&] {
    EdgeStore decoded = EdgeStore::from_bytes(bytes).value();
    decoded_edges = double(decoded.edge_count());
  });
  print_measure("from_bytes", mb / decode_s, "MB/s");
  // For a time, target over measured keeps the ratio in the same sense as the QPS rows: 0.5 s
  // against 1 s prints 2, and above 1 is faster than the target.
  print_measure("from_bytes of all edges", decode_s, "s", "target", 1.0, 1.0 / decode_s);
  std::printf("edge bytes %.1f MB; decoded %.0f edges; checksum %zu\n", mb, decoded_edges, sink);
  // The exit status checks that the decoded store has as many edges as the original; the speeds do
  // not affect it.
  return decoded_edges == double(store.edge_count()) ? 0 : 1;
}
