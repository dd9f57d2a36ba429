// The edge store: a typed, weighted, directed graph between record ids, kept
// with both adjacency directions, its lookups, breadth-first walks and bytes.
// No lock of its own: writers hold the store lock exclusively, queries share it
// (queries keep all walk state per call, so concurrent readers are safe).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/util/byte_chain.h"
#include "src/util/error.h"
#include "src/util/json.h"
#include "src/vector/store/adjacency_list.h"

namespace vorbix {

enum class EdgeDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// An edge as it enters and leaves the store. Identity is the triple
// (from_id, to_id, edge_type).
struct Edge {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 1.0f;
  std::optional<util::Json> metadata;
};

// Ids, types, weight bits and metadata (kind-strict) all equal.
bool operator==(const Edge& a, const Edge& b);

// The identity of one edge, as the delete path logs it.
struct EdgeTriple {
  std::string from_id;
  std::string to_id;
  std::string edge_type;

  friend bool operator==(const EdgeTriple&, const EdgeTriple&) = default;
};

struct TraversalHit {
  std::string id;
  std::size_t depth = 0;  // 1 for direct neighbours of the start
  Edge edge;              // the edge through which `id` was first reached
};

struct Subgraph {
  std::vector<std::string> node_ids;
  std::vector<Edge> edges;
};

// Absent: every type passes; present: only that exact type.
using EdgeTypeFilter = std::optional<std::string_view>;

class EdgeStore {
 public:
  EdgeStore() = default;

  // Upsert: an existing triple keeps its list positions and takes the new
  // weight and metadata; a new one goes to the end of both lists.
  void add_edge(Edge edge);
  // Swap-removes the first matching record from each list; emptied lists keep
  // their keys. False (and no change) when the edge does not exist.
  bool remove_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type);

  std::optional<Edge> get_edge(std::string_view from_id, std::string_view to_id,
                               std::string_view edge_type) const;
  std::vector<Edge> get_outgoing(std::string_view id, EdgeTypeFilter filter = {}) const;
  std::vector<Edge> get_incoming(std::string_view id, EdgeTypeFilter filter = {}) const;
  // Both: outgoing, then incoming without self-loops (listed once).
  std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction,
                              EdgeTypeFilter filter = {}) const;
  // Peer ids in list order, one per edge, no deduplication.
  std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction,
                                     EdgeTypeFilter filter = {}) const;
  // Always equals get_edges(...).size(), counted without building lists.
  std::size_t node_degree(std::string_view id, EdgeDirection direction,
                          EdgeTypeFilter filter = {}) const;
  // Keys of both maps (also those whose lists were emptied), hash order.
  std::vector<std::string> node_ids() const;
  std::vector<std::string> edge_types() const;
  std::size_t edge_count() const { return edge_count_; }

  // Breadth-first walks; nodes found are at most max_depth edges away.
  std::vector<std::string> traverse(std::string_view start_id, EdgeDirection direction,
                                    std::size_t max_depth, EdgeTypeFilter filter = {}) const;
  std::vector<TraversalHit> traverse_edges(std::string_view start_id, EdgeDirection direction,
                                           std::size_t max_depth,
                                           EdgeTypeFilter filter = {}) const;
  bool has_path(std::string_view from_id, std::string_view to_id, EdgeDirection direction,
                std::size_t max_depth, EdgeTypeFilter filter = {}) const;
  std::optional<std::vector<std::string>> shortest_path(std::string_view from_id,
                                                        std::string_view to_id,
                                                        EdgeDirection direction,
                                                        std::size_t max_depth,
                                                        EdgeTypeFilter filter = {}) const;
  Subgraph subgraph(std::string_view id, std::size_t max_depth, EdgeDirection direction,
                    EdgeTypeFilter filter = {}) const;
  // The given ids plus their depth-1 neighbours, deduplicated, hash order.
  std::vector<std::string> expand(std::span<const std::string> ids, EdgeDirection direction,
                                  EdgeTypeFilter filter = {}) const;

  // Outgoing edges of `id` in list order, then its incoming edges that are not
  // self-loops: each edge touching `id` once.
  std::vector<EdgeTriple> edges_involving(std::string_view id) const;
  // Drops both keys of `id` and every record naming it on the other side.
  void remove_all_for(std::string_view id);
  // Removes every edge with an end for which `is_live` is false.
  void gc_orphaned(const std::function<bool(std::string_view)>& is_live);

  // Every edge once: outgoing map order, each list in order.
  std::vector<Edge> all_edges() const;

  // Byte layout: doc/edge-store.md.
  // LEB128 edge count, then per edge three varint-length strings, the f32 LE
  // weight and a metadata tag 0/1 (1: varint-length compact JSON). Fails with
  // "Failed to serialize edge metadata: {}" when a value cannot be written.
  [[nodiscard]] util::Result<std::vector<uint8_t>> to_bytes() const;
  // The same bytes, kept from the last call until the store changes: a change writes again only
  // the records of the lists it touched (an edge added at a list's end only its own). A view of
  // the store's own buffer, valid until its next change. Fails as to_bytes does.
  [[nodiscard]] util::Result<util::ByteChain> encode();
  // Builds exactly what add_edge of every entry in byte order would (lists in
  // first-occurrence order, last payload wins); JSON null or non-JSON metadata
  // gives none; bytes after the last entry are ignored. Fails with
  // "Failed to deserialize EdgeStore: {}".
  [[nodiscard]] static util::Result<EdgeStore> from_bytes(std::span<const uint8_t> bytes);

 private:
  using AdjacencyMap = std::unordered_map<std::string, AdjacencyList, EdgeIdHash, std::equal_to<>>;

  const AdjacencyList* outgoing_list(std::string_view id) const;
  const AdjacencyList* incoming_list(std::string_view id) const;
  // Calls fn(peer_id) for each passing record in neighbors() order.
  template <typename Fn>
  void for_each_neighbor(std::string_view id, EdgeDirection direction, EdgeTypeFilter filter,
                         Fn&& fn) const;

  // Drops the kept bytes of `from`'s outgoing list, and the whole form.
  void forget_encoding(std::string_view from);

  AdjacencyMap outgoing_;
  AdjacencyMap incoming_;
  std::size_t edge_count_ = 0;
  // The byte form of each outgoing list written since it last changed, and the whole form of
  // the last encode() while nothing changed.
  std::unordered_map<std::string, std::vector<uint8_t>, EdgeIdHash, std::equal_to<>> kept_lists_;
  std::optional<std::vector<uint8_t>> encoded_;
};

}  // namespace vorbix
