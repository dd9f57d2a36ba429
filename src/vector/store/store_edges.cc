// The store's edge operations: writes that log before they apply, and queries
// that answer for an empty graph until the first edge makes the edge store.
// Writes need the exclusive store lock, queries the shared one.
#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {
namespace {

// The edge's metadata as the log keeps it: compact JSON text, or none.
StoreResult<std::optional<std::string>> edge_metadata_json(const std::optional<util::Json>& m) {
  // Absent metadata is a success holding an empty optional, so the caller can tell it from a dump
  // that failed, which comes back as the error.
  if (!m) return std::optional<std::string>();
  auto text = util::json_dump(*m);
  // The JSON error is turned into a store error with the same message, the one error kind the edge
  // writes return.
  if (!text) return store_error(text.error().message);
  return std::optional<std::string>(std::move(*text));
}

// Runs `append_all` (appends and the sync) and, when it fails, cuts the log
// back to where it was, so that the log never holds an edge that memory lacks.
// The first error is what the caller sees, also when the cut itself fails.
template <typename AppendAll>
StoreResult<void> append_or_roll_back(StorageFile& storage, AppendAll&& append_all) {
  // The mark has to be taken before the first append: it is the end the cut goes back to, so a
  // later mark would leave the earlier entries of a failed call in the log.
  const WalMark mark = storage.wal_mark();
  StoreResult<void> appended = append_all();
  if (!appended) (void)storage.wal_rollback(mark);
  return appended;
}

}  // namespace

// Makes the edge store on the first call and does nothing after that. The early return matters
// because the writes call this each time, and a second emplace would destroy the edges already
// held.
void VectorStore::enable_edges() {
  if (parts_->edge_store) return;
  note_change();
  parts_->edge_store.emplace();
}

// Checks the sizes, then logs and syncs, then changes memory, so an error from the check or the
// log returns before the edge is applied. Without a storage file the logging step is skipped and
// the edge goes straight to the edge store.
StoreResult<void> VectorStore::add_edge(std::string_view from_id, std::string_view to_id,
                                        std::string_view edge_type, float weight,
                                        std::optional<util::Json> metadata) {
  note_change();
  VX_RETURN_IF_ERROR(check_edge_fits(from_id, to_id, edge_type, metadata));
  enable_edges();
  if (parts_->storage != nullptr) {
    // The JSON text is made before the metadata is moved into the edge below, and it is held
    // outside the lambda because the view passed to the log points into it.
    VX_ASSIGN_OR_RETURN(const std::optional<std::string> json, edge_metadata_json(metadata));
    VX_RETURN_IF_ERROR(append_or_roll_back(*parts_->storage, [&]() -> StoreResult<void> {
      std::optional<std::string_view> text;
      if (json) text = *json;
      // Inside the lambda an error returns only from the lambda, to append_or_roll_back, which
      // cuts the log and hands the error on; the outer macro then leaves the method.
      VX_RETURN_IF_ERROR(
          parts_->storage->wal_append_insert_edge(from_id, to_id, edge_type, weight, text));
      return parts_->storage->wal_sync();
    }));
  }
  parts_->edge_store->add_edge(Edge{std::string(from_id), std::string(to_id),
                                    std::string(edge_type), weight, std::move(metadata)});
  return {};
}

// Adds the list as one unit and returns how many edges are new. An empty list returns 0 before an
// edge store is made or anything is logged.
StoreResult<uint64_t> VectorStore::add_edges(std::vector<Edge> edges) {
  if (edges.empty()) return 0;
  note_change();
  // The whole list is checked before the first append, so one edge that does not fit refuses the
  // list while the log is still untouched.
  for (const Edge& e : edges) {
    VX_RETURN_IF_ERROR(check_edge_fits(e.from_id, e.to_id, e.edge_type, e.metadata));
  }
  enable_edges();
  if (parts_->storage != nullptr) {
    // One mark covers the whole list and one sync follows the last append. If the third append
    // fails, the first two entries are cut out with it.
    VX_RETURN_IF_ERROR(append_or_roll_back(*parts_->storage, [&]() -> StoreResult<void> {
      for (const Edge& e : edges) {
        // A dump that fails in the middle of the list also returns through the lambda, so the
        // entries appended before it are cut back too.
        VX_ASSIGN_OR_RETURN(const std::optional<std::string> json, edge_metadata_json(e.metadata));
        std::optional<std::string_view> text;
        if (json) text = *json;
        VX_RETURN_IF_ERROR(parts_->storage->wal_append_insert_edge(e.from_id, e.to_id, e.edge_type,
                                                                   e.weight, text));
      }
      return parts_->storage->wal_sync();
    }));
  }
  // The result is the growth of the edge count, not the length of the list: an edge that is
  // already there, or repeated in the list, is updated and adds nothing. For a-b, a-b, a-c on an
  // empty graph the count goes from 0 to 2, so 2 is returned.
  const uint64_t before = parts_->edge_store->edge_count();
  // The edges are moved from here, which is possible only because the log loop above has finished
  // reading them.
  for (Edge& e : edges) parts_->edge_store->add_edge(std::move(e));
  return parts_->edge_store->edge_count() - before;
}

// Returns whether there was an edge to remove; false is an answer, while a failed append or sync
// is an error.
StoreResult<bool> VectorStore::remove_edge(std::string_view from_id, std::string_view to_id,
                                           std::string_view edge_type) {
  if (!parts_->edge_store) return false;
  // The lookup comes before the log, so that removing an edge that does not exist writes no
  // DeleteEdge entry and costs no sync.
  if (!parts_->edge_store->get_edge(from_id, to_id, edge_type)) return false;
  note_change();
  // Logged and synced before the removal: a removal reported as failed keeps
  // the edge in memory, as the log (cut back) keeps it on disk.
  if (parts_->storage != nullptr) {
    VX_RETURN_IF_ERROR(append_or_roll_back(*parts_->storage, [&]() -> StoreResult<void> {
      VX_RETURN_IF_ERROR(parts_->storage->wal_append_delete_edge(from_id, to_id, edge_type));
      return parts_->storage->wal_sync();
    }));
  }
  parts_->edge_store->remove_edge(from_id, to_id, edge_type);
  return true;
}

std::optional<Edge> VectorStore::get_edge(std::string_view from_id, std::string_view to_id,
                                          std::string_view edge_type) const {
  if (!parts_->edge_store) return std::nullopt;
  return parts_->edge_store->get_edge(from_id, to_id, edge_type);
}

// Like the queries below, answers for an empty graph while there is no edge store and otherwise
// passes its arguments on unchanged. A query does not make the edge store.
std::vector<Edge> VectorStore::get_edges(std::string_view id, EdgeDirection direction,
                                         EdgeTypeFilter filter) const {
  if (!parts_->edge_store) return {};
  return parts_->edge_store->get_edges(id, direction, filter);
}

std::vector<std::string> VectorStore::neighbors(std::string_view id, EdgeDirection direction,
                                                EdgeTypeFilter filter) const {
  if (!parts_->edge_store) return {};
  return parts_->edge_store->neighbors(id, direction, filter);
}

uint64_t VectorStore::node_degree(std::string_view id, EdgeDirection direction,
                                  EdgeTypeFilter filter) const {
  if (!parts_->edge_store) return 0;
  return parts_->edge_store->node_degree(id, direction, filter);
}

std::vector<std::string> VectorStore::node_ids() const {
  if (!parts_->edge_store) return {};
  return parts_->edge_store->node_ids();
}

std::vector<std::string> VectorStore::edge_types() const {
  if (!parts_->edge_store) return {};
  return parts_->edge_store->edge_types();
}

uint64_t VectorStore::edge_count() const {
  return parts_->edge_store ? parts_->edge_store->edge_count() : 0;
}

std::vector<std::string> VectorStore::traverse(std::string_view start_id, EdgeDirection direction,
                                               uint64_t max_depth, EdgeTypeFilter filter) const {
  if (!parts_->edge_store) return {};
  return parts_->edge_store->traverse(start_id, direction, max_depth, filter);
}

std::vector<TraversalHit> VectorStore::traverse_edges(std::string_view start_id,
                                                      EdgeDirection direction, uint64_t max_depth,
                                                      EdgeTypeFilter filter) const {
  if (!parts_->edge_store) return {};
  return parts_->edge_store->traverse_edges(start_id, direction, max_depth, filter);
}

std::vector<std::string> VectorStore::expand(std::span<const std::string> ids,
                                             EdgeDirection direction,
                                             EdgeTypeFilter filter) const {
  // The start ids belong to the answer of an expansion, so without edges they come back as given,
  // in their order and with duplicates.
  if (!parts_->edge_store) return {ids.begin(), ids.end()};
  return parts_->edge_store->expand(ids, direction, filter);
}

bool VectorStore::has_path(std::string_view from_id, std::string_view to_id,
                           EdgeDirection direction, uint64_t max_depth,
                           EdgeTypeFilter filter) const {
  // A node reaches itself without any edge, even with a max_depth of 0. The ids are only compared,
  // not looked up among the records.
  if (!parts_->edge_store) return from_id == to_id;
  return parts_->edge_store->has_path(from_id, to_id, direction, max_depth, filter);
}

std::optional<std::vector<std::string>> VectorStore::shortest_path(std::string_view from_id,
                                                                   std::string_view to_id,
                                                                   EdgeDirection direction,
                                                                   uint64_t max_depth,
                                                                   EdgeTypeFilter filter) const {
  if (!parts_->edge_store) {
    // Agrees with has_path: from a node to itself the path is that one node, and between different
    // nodes there is none.
    if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
    return std::nullopt;
  }
  return parts_->edge_store->shortest_path(from_id, to_id, direction, max_depth, filter);
}

Subgraph VectorStore::subgraph(std::string_view id, uint64_t max_depth, EdgeDirection direction,
                               EdgeTypeFilter filter) const {
  // The start node is part of its own subgraph, so the answer is that id with no edges rather than
  // an empty subgraph.
  if (!parts_->edge_store) return Subgraph{{std::string(id)}, {}};
  return parts_->edge_store->subgraph(id, max_depth, direction, filter);
}

}  // namespace vorbix
