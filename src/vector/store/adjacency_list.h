// One adjacency list of the edge store: the records of one id's edges in list
// order. A long list keeps a table from (peer, type) to position beside it,
// and its order-keeping removals leave gaps, closed once they outnumber the
// records, so that lookups and removals cost the same at any degree.
// Not thread-safe: writers hold the store lock exclusively, readers share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/gap_set.h"
#include "src/util/json.h"

namespace vorbix {

// One side of an edge inside an adjacency list: the far end and the payload.
struct EdgeRecord {
  std::string peer_id;
  std::string edge_type;
  float weight = 1.0f;
  std::optional<util::Json> metadata;
};

// A fixed string hash (not std::hash, whose algorithm is the library's) so
// that map order, and with it the edge bytes, is reproducible within a build.
// Deliberately not noexcept: the standard library then keeps each node's hash
// code, so bucket walks compare codes instead of rehashing every key.
struct EdgeIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const;
};

class AdjacencyList {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Iterates the records in list order (gaps skipped).
  using Iterator = util::GapSkippingIterator<AdjacencyList, EdgeRecord>;

  AdjacencyList();
  // Takes the records in order, as they are.
  explicit AdjacencyList(std::vector<EdgeRecord> records);
  AdjacencyList(const AdjacencyList& other);
  AdjacencyList& operator=(const AdjacencyList& other);
  AdjacencyList(AdjacencyList&&) noexcept;
  AdjacencyList& operator=(AdjacencyList&&) noexcept;
  ~AdjacencyList();

  Iterator begin() const { return Iterator(this, next_item(0)); }
  Iterator end() const { return Iterator(this, records_.size()); }
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The position of the first record (peer, type), or npos. A position stays
  // valid until the next change of the list.
  std::size_t find(std::string_view peer, std::string_view type) const;
  EdgeRecord& at(std::size_t pos) { return records_[pos]; }
  const EdgeRecord& at(std::size_t pos) const { return records_[pos]; }

  // Appends at the end of the list.
  void push_back(EdgeRecord record);
  // Removes the record at `pos`; the list's last record takes its place.
  void swap_remove(std::size_t pos);
  // Removes the record at `pos`; the others keep their order.
  void erase(std::size_t pos);

  // For the iterator.
  const EdgeRecord& item_at(std::size_t pos) const { return records_[pos]; }
  std::size_t next_item(std::size_t pos) const;

 private:
  struct Side;

  // Drops trailing gaps, and closes all gaps once they are the majority.
  void settle();
  void index_all();

  std::vector<EdgeRecord> records_;  // list order; gaps only when side_ is set
  std::unique_ptr<Side> side_;       // only for lists that were long
};

}  // namespace vorbix
