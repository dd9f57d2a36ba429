// The sparse index: an inverted index from dimension to (slot, weight)
// postings plus each slot's sparse vector, searched by dot product, and its
// byte form. Each slot also knows where its postings lie, so that removing or
// moving it costs its own dimensions, not the lengths of their lists. It also
// knows which of its slots hold sparse-only records (a sparse vector and no
// dense one), which every graph leaves out.
// No lock of its own: changes need the store lock exclusively; searches may
// run concurrently (their score tables are per thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/util/bitmap.h"
#include "src/util/byte_chain.h"
#include "src/util/error.h"
#include "src/vector/sparse/posting_list.h"
#include "src/vector/sparse/vector.h"

namespace vorbix {

// (slot, score), best first in search results.
using SparseHit = std::pair<uint32_t, float>;

class SparseIndex {
 public:
  using PostingMap = std::unordered_map<uint32_t, PostingList>;
  using VectorMap = std::unordered_map<uint32_t, SparseVector>;

  SparseIndex() = default;

  // Replaces the slot's vector (its old postings are removed first); whether
  // the slot is sparse-only does not change. The vector's indices must be
  // strictly increasing (as from_pairs makes them); others raise an invariant
  // violation before anything changes.
  void insert(uint32_t slot, const SparseVector& vector);
  // Drops the slot's vector and postings (and its sparse-only mark);
  // dimensions left empty disappear.
  void remove(uint32_t slot);
  // Moves the old slot's vector to a fresh slot (a replaced record). `len` is
  // unchanged. Should the new slot hold a vector, that vector is dropped first
  // so that every slot keeps one posting per dimension. The new slot is not
  // sparse-only: the write that replaced the record gave it a dense vector.
  void remap_slot(uint32_t old_slot, uint32_t new_slot);
  // Renumbers for compaction: slots missing from `remap` are dropped.
  void compact(const std::unordered_map<uint32_t, uint32_t>& remap);

  // Sparse-only records: the records that set_sparse creates for a new id,
  // whose dense vector is a placeholder of zeros. Marked by the write that
  // made the record; the slot must hold a vector (an invariant violation
  // otherwise).
  void mark_sparse_only(uint32_t slot);
  bool is_sparse_only(uint32_t slot) const { return sparse_only_.contains(slot); }
  const util::Bitmap& sparse_only_slots() const { return sparse_only_; }
  // False for an index read from bytes that do not list the sparse-only slots
  // (written before the list existed, or with no record that needed it): the
  // reader decides them as the writer did, from the dense vectors.
  bool lists_sparse_only() const { return lists_sparse_only_; }

  // The slot's vector, or null. Valid until the next change.
  const SparseVector* get(uint32_t slot) const;

  // Up to k (slot, score) pairs, best first: term-at-a-time in query order,
  // each posting adding weight * query value to its slot's score.
  std::vector<SparseHit> search(const SparseVector& query, uint64_t k) const;
  // As search, but only slots in `allowed` receive contributions.
  std::vector<SparseHit> search_in(const SparseVector& query, uint64_t k,
                                   const util::Bitmap& allowed) const;

  // Number of stored vectors as last set by a change (or as decoded).
  uint64_t len() const { return len_; }
  std::size_t vector_count() const { return vectors_.size(); }
  const PostingMap& postings() const { return postings_; }
  const VectorMap& vectors() const { return vectors_; }

  // Byte layout: doc/sparse-index.md.
  // Varint P, P x (dimension, n, n x (slot varint, weight f32)), varint V,
  // V x (slot, a, a indices, b, b f32 values), varint len; with
  // `list_sparse_only`, then the tag byte 1, varint S and the S sparse-only
  // slots ascending (varint u32). Written whole on the worker pool. Never
  // fails in practice; the error would read "SparseIndex serialize: {}".
  [[nodiscard]] util::Result<std::vector<uint8_t>> to_bytes(bool list_sparse_only = false) const;
  // The same bytes, kept from the last call until the index changes (or the
  // list is asked for differently); a view of the index's own buffer, valid
  // until then.
  [[nodiscard]] util::Result<util::ByteChain> encode(bool list_sparse_only = false);
  // Decoding faults give "SparseIndex deserialize: {}"; then each vector must
  // have equal lengths, strictly increasing indices and finite weights
  // ("Corrupted SparseIndex: vector at slot {} has ..."), and each listed
  // sparse-only slot a vector ("Corrupted SparseIndex: sparse-only slot {} has
  // no vector"). Postings that do not hold exactly the vectors' pairs, or a len
  // other than the vector count, are rebuilt from the vectors. Bytes after len
  // that do not start with the list's tag are ignored.
  [[nodiscard]] static util::Result<SparseIndex> from_bytes(std::span<const uint8_t> bytes);

  // Same postings (lists in order), vectors, len and sparse-only slots;
  // weights bit-identical.
  friend bool operator==(const SparseIndex& a, const SparseIndex& b);

 private:
  bool postings_match_vectors() const;
  void rebuild_postings();
  void update_slot_bound();
  // Records where each slot's postings lie, from the posting lists.
  void rebuild_positions();
  // The slot's posting in `dim` now lies at `at`.
  void record_position(uint32_t slot, uint32_t dim, uint32_t at);
  // Removes one posting of the slot from the dimension's list, closing the
  // list's gaps when they dominate; true when the list is left empty.
  bool erase_posting(uint32_t dim, PostingList& list, uint32_t pos);
  // remove without touching the sparse-only mark.
  void drop_vector(uint32_t slot);

  PostingMap postings_;
  VectorMap vectors_;
  // Per slot with a vector: the position of its posting in the list of each
  // of its dimensions, in the order of its indices.
  std::unordered_map<uint32_t, std::vector<uint32_t>> positions_;
  uint64_t len_ = 0;
  // Above every slot that holds a vector (never lowered by remove); sizes the
  // flat score table of a search. Every posting names a slot with a vector.
  uint64_t slot_bound_ = 0;
  // Slots of sparse-only records; each holds a vector.
  util::Bitmap sparse_only_;
  bool lists_sparse_only_ = true;
  // The byte form as the last encode() wrote it, and whether it listed the
  // sparse-only slots; dropped by every change.
  std::optional<std::vector<uint8_t>> encoded_;
  bool encoded_lists_sparse_only_ = false;
};

// The k best pairs, best first: a min-heap of (score, slot) capped at k + 1
// items (NaN above every number; equal scores by slot, so the larger slots
// survive the cut), then a stable sort by score descending in f32 total order.
std::vector<SparseHit> top_k_from_scores(std::span<const SparseHit> scores, uint64_t k);
std::vector<SparseHit> top_k_from_scores(const std::unordered_map<uint32_t, float>& scores,
                                         uint64_t k);

}  // namespace vorbix
