// Fuzz target: the edge store bytes kept in the storage file. A decoded store
// must re-encode to itself, keep its counts consistent and walk within its
// own edges. Single-threaded; no state between inputs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/vector/store/edges.h"

namespace {

using vorbix::Edge;
using vorbix::EdgeDirection;
using vorbix::EdgeStore;

// Together with the three directions and three depths this limits an input to 36 rounds of walks.
constexpr size_t kMaxStarts = 4;
constexpr size_t kMaxDepth = 3;
constexpr EdgeDirection kDirections[] = {EdgeDirection::Outgoing, EdgeDirection::Incoming,
                                         EdgeDirection::Both};

using Triple = std::tuple<std::string, std::string, std::string>;

// The set drops repeated triples, so comparing its size with the edge list shows whether an edge
// is stored twice. Payloads are not part of the triple.
std::set<Triple> triples_of(const EdgeStore& store) {
  std::set<Triple> out;
  for (const Edge& e : store.all_edges()) out.emplace(e.from_id, e.to_id, e.edge_type);
  return out;
}

bool linked(const EdgeStore& store, const std::string& a, const std::string& b,
            EdgeDirection direction) {
  const auto peers = store.neighbors(a, direction);
  return std::find(peers.begin(), peers.end(), b) != peers.end();
}

// Compares the store's different walk calls with each other from one start node. No expected
// result is computed apart from them: a fault shows up as two calls that disagree, or as a node or
// edge the store does not hold.
void check_walks(const EdgeStore& store, const std::string& start,
                 const std::set<std::string>& nodes) {
  for (EdgeDirection d : kDirections) {
    VORBIX_FUZZ_CHECK(store.node_degree(start, d) == store.get_edges(start, d).size());
    // Depth 0 takes no step, and the start itself is not reported as reached.
    VORBIX_FUZZ_CHECK(store.traverse(start, d, 0).empty());
    for (size_t depth = 1; depth <= kMaxDepth; ++depth) {
      const auto reached = store.traverse(start, d, depth);
      const std::set<std::string> unique(reached.begin(), reached.end());
      VORBIX_FUZZ_CHECK(unique.size() == reached.size());
      // Holds even when a cycle or a self-loop leads back to the start.
      VORBIX_FUZZ_CHECK(!unique.contains(start));
      for (const auto& id : reached) VORBIX_FUZZ_CHECK(nodes.contains(id));

      const auto hits = store.traverse_edges(start, d, depth);
      // Both walks must reach the same number of nodes; the loop below then ties each hit to a
      // node of the plain walk and to a stored edge.
      VORBIX_FUZZ_CHECK(hits.size() == reached.size());
      for (const auto& hit : hits) {
        VORBIX_FUZZ_CHECK(hit.depth >= 1 && hit.depth <= depth);
        VORBIX_FUZZ_CHECK(unique.contains(hit.id));
        VORBIX_FUZZ_CHECK(store.get_edge(hit.edge.from_id, hit.edge.to_id, hit.edge.edge_type));
      }

      // Every reached node has a path no longer than the depth, through real links.
      for (const auto& target : reached) {
        VORBIX_FUZZ_CHECK(store.has_path(start, target, d, depth));
        const auto path = store.shortest_path(start, target, d, depth);
        // The test of path comes first because the later terms and lines dereference it.
        VORBIX_FUZZ_CHECK(path && path->front() == start && path->back() == target);
        // A path lists nodes, not steps: four nodes are three links, which is the most depth 3
        // allows.
        VORBIX_FUZZ_CHECK(path->size() - 1 <= depth);
        for (size_t i = 0; i + 1 < path->size(); ++i) {
          // Uses the walk's own direction, so an Incoming path is checked against incoming
          // neighbours.
          VORBIX_FUZZ_CHECK(linked(store, (*path)[i], (*path)[i + 1], d));
        }
        break;  // one path per depth keeps the input fast
      }

      // The depth comes before the direction here, the reverse of traverse. Unlike the reached
      // list, the subgraph includes the start.
      const auto sub = store.subgraph(start, depth, d);
      const std::set<std::string> sub_nodes(sub.node_ids.begin(), sub.node_ids.end());
      VORBIX_FUZZ_CHECK(sub_nodes.contains(start));
      std::set<Triple> seen;
      for (const Edge& e : sub.edges) {
        VORBIX_FUZZ_CHECK(sub_nodes.contains(e.from_id) && sub_nodes.contains(e.to_id));
        // An edge may be met from both of its ends when walking in both directions, but must be
        // listed once.
        VORBIX_FUZZ_CHECK(seen.emplace(e.from_id, e.to_id, e.edge_type).second);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = EdgeStore::from_bytes(std::span<const uint8_t>(data, size));
  // Refusing the bytes is a valid outcome; the checks apply only to what was accepted.
  if (!decoded) return 0;
  const EdgeStore& store = *decoded;

  const std::vector<Edge> all = store.all_edges();
  const std::set<Triple> triples = triples_of(store);
  VORBIX_FUZZ_CHECK(store.edge_count() == all.size());
  VORBIX_FUZZ_CHECK(triples.size() == all.size());

  // decode(encode(x)) == x: the same edges with the same payloads, and every
  // outgoing list in the same order.
  auto encoded = store.to_bytes();
  VORBIX_FUZZ_CHECK(encoded.has_value());
  auto again = EdgeStore::from_bytes(*encoded);
  VORBIX_FUZZ_CHECK(again.has_value());
  // Equal counts, distinct triples and every edge found again together mean the two stores hold
  // the same edges, so no search the other way is needed.
  VORBIX_FUZZ_CHECK(again->edge_count() == store.edge_count());
  for (const Edge& e : all) {
    auto found = again->get_edge(e.from_id, e.to_id, e.edge_type);
    VORBIX_FUZZ_CHECK(found && *found == e);
  }
  std::set<std::string> nodes;
  for (const auto& id : store.node_ids()) nodes.insert(id);
  std::set<std::string> froms;
  for (const Edge& e : all) froms.insert(e.from_id);
  // Lookups by triple cannot show a changed order, so the outgoing lists are compared whole.
  for (const auto& id : froms) VORBIX_FUZZ_CHECK(again->get_outgoing(id) == store.get_outgoing(id));

  size_t starts = 0;
  for (const auto& id : nodes) {
    // The set is sorted, so the walks start from the four smallest ids and a given input repeats
    // exactly.
    if (starts++ == kMaxStarts) break;
    check_walks(store, id, nodes);
  }
  // An absent start must have no path; the check is waived if the input happens to contain that
  // id.
  VORBIX_FUZZ_CHECK(!store.has_path("\x01none", "\x02none", EdgeDirection::Both, 3) ||
                    nodes.contains("\x01none"));

  // Removal keeps the count equal to the edges that are left.
  if (!nodes.empty()) {
    EdgeStore copy = store;
    const std::string victim = *nodes.begin();
    // Taken before the removal, since afterwards these edges are gone. With 5 edges and 2 touching
    // the victim, 3 must remain; a self-loop has to appear once in this list for the sum to hold.
    const auto involved = copy.edges_involving(victim);
    copy.remove_all_for(victim);
    VORBIX_FUZZ_CHECK(copy.edge_count() == store.edge_count() - involved.size());
    VORBIX_FUZZ_CHECK(copy.edge_count() == copy.all_edges().size());
    if (!all.empty()) {
      // Refers to the list taken earlier, not to the copy, so it stays valid after the edge is
      // removed.
      const Edge& e = all.back();
      EdgeStore other = store;
      VORBIX_FUZZ_CHECK(other.remove_edge(e.from_id, e.to_id, e.edge_type));
      VORBIX_FUZZ_CHECK(other.edge_count() == store.edge_count() - 1);
      VORBIX_FUZZ_CHECK(!other.get_edge(e.from_id, e.to_id, e.edge_type));
      // The predicate is false only for the removed edge's target. How many edges go is left open;
      // the count must still match the list.
      other.gc_orphaned([&](std::string_view id) { return id != e.to_id; });
      VORBIX_FUZZ_CHECK(other.edge_count() == other.all_edges().size());
    }
  }
  return 0;
}
