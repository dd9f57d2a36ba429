// Sparse index maintenance, term-at-a-time search with top-k selection, and
// the byte form with its checks. A search's score table is thread-local and
// reused across queries; nothing else is shared.
#include "src/vector/sparse/index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "src/util/coding.h"
#include "src/util/pool.h"

namespace vorbix {

namespace {

using util::Error;
using util::Result;

// Writers into memory already sized for them: the byte form's varints and floats.
uint8_t* sparse_put_varint(uint8_t* p, uint64_t v) {
  // Seven bits go into each byte, lowest first, and a set high bit says that another byte follows.
  // 300 becomes 0xAC 0x02: its low seven bits are 0x2C, and 2 remains after the shift.
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Shifting the bit pattern gives little-endian bytes on any machine and keeps signed zeros and NaN
// payloads as they are.
uint8_t* sparse_put_f32(uint8_t* p, float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
  return p;
}

// The byte that starts the list of sparse-only slots after len.
constexpr uint8_t kSparseOnlyTag = 1;

// Map entries per task of the byte form's measuring and writing.
constexpr std::size_t kEncodeEntries = 1024;

// Stricter than == for zeros, since 0.0 and -0.0 differ here, and looser for NaN, which matches
// itself when the bits agree.
inline bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

// Slot -> score, open addressing, entries kept in first-touch order. Reused by
// one thread across searches; clear() costs the entries touched, not the
// table size.
class ScoreTable {
 public:
  // used_ holds every occupied position, so zeroing those empties the table while its capacity
  // stays for the next search.
  void clear() {
    for (std::size_t pos : used_) table_[pos] = 0;
    used_.clear();
    entries_.clear();
  }

  void add(uint32_t slot, float contribution) {
    // Keeps the table at most half full, so the probe below is sure to reach an empty cell and
    // end. An unused table has no cells and grows to 64 here before the mask is taken; with 32
    // entries in 64 cells, the next add doubles it.
    if ((entries_.size() + 1) * 2 > table_.size()) grow();
    std::size_t mask = table_.size() - 1;
    // The mask stands in for a modulo because the capacity is a power of two: it starts at 64 and
    // doubles.
    std::size_t pos = hash(slot) & mask;
    for (;;) {
      uint32_t e = table_[pos];
      if (e == 0) {
        table_[pos] = static_cast<uint32_t>(entries_.size() + 1);
        used_.push_back(pos);
        // A slot enters with 0.0, then gets its first contribution.
        entries_.emplace_back(slot, 0.0f + contribution);
        return;
      }
      if (entries_[e - 1].first == slot) {
        entries_[e - 1].second += contribution;
        return;
      }
      pos = (pos + 1) & mask;
    }
  }

  std::span<const SparseHit> entries() const { return entries_; }

 private:
  static std::size_t hash(uint32_t slot) {
    return static_cast<std::size_t>((uint64_t{slot} * 0x9e3779b97f4a7c15ULL) >> 32);
  }

  void grow() {
    std::size_t capacity = std::max<std::size_t>(64, table_.size() * 2);
    // A cell's position depends on the mask, so every entry is placed again. entries_ itself is
    // not touched, which keeps both the entry indexes and the first-touch order.
    table_.assign(capacity, 0);
    used_.clear();
    std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      std::size_t pos = hash(entries_[i].first) & mask;
      while (table_[pos] != 0) pos = (pos + 1) & mask;
      table_[pos] = static_cast<uint32_t>(i + 1);
      used_.push_back(pos);
    }
  }

  std::vector<uint32_t> table_;  // entry index + 1, 0 = empty
  std::vector<std::size_t> used_;
  std::vector<SparseHit> entries_;
};

// Slot -> score in a flat array indexed by slot, for indexes whose slots are
// small enough; entries in first-touch order like ScoreTable. Reused by one
// thread; clear() costs the entries touched.
class DenseScoreTable {
 public:
  // The arrays only grow, so a thread that served a large index can serve a smaller one without
  // resizing. New flags start at 0, meaning that the slot has no score yet.
  void prepare(std::size_t slot_bound) {
    if (scores_.size() < slot_bound) {
      scores_.resize(slot_bound);
      entered_.resize(slot_bound, 0);
    }
  }

  void add(uint32_t slot, float contribution) {
    VX_INVARIANT(slot < scores_.size(), "posting slot beyond the index's slot bound");
    if (!entered_[slot]) {
      entered_[slot] = 1;
      touched_.push_back(slot);
      // Overwrites whatever an earlier query left, so stale scores need no clearing. Adding to 0.0
      // also turns a first contribution of -0.0 into 0.0, as in ScoreTable; the final sort tells
      // the two apart.
      scores_[slot] = 0.0f + contribution;
      return;
    }
    scores_[slot] += contribution;
  }

  // Ends a query: it copies the scores out and resets the flags of the touched slots. The next
  // query on this thread depends on that, because prepare does not clear anything.
  std::vector<SparseHit> take_entries() {
    std::vector<SparseHit> entries;
    entries.reserve(touched_.size());
    for (uint32_t slot : touched_) {
      entries.emplace_back(slot, scores_[slot]);
      entered_[slot] = 0;
    }
    touched_.clear();
    return entries;
  }

 private:
  std::vector<float> scores_;
  std::vector<uint8_t> entered_;
  std::vector<uint32_t> touched_;
};

// Largest slot bound served by the flat table (its memory stays per thread).
constexpr uint64_t kDenseSlotLimit = uint64_t{1} << 22;

template <typename Table, typename Allow>
void accumulate(Table& scores, const SparseIndex::PostingMap& postings, const SparseVector& query,
                Allow& allow) {
  // If the two lists differ in length, the unpaired tail is ignored.
  std::size_t n = std::min(query.indices.size(), query.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto it = postings.find(query.indices[i]);
    if (it == postings.end()) continue;
    float q = query.values[i];
    // One query term is finished before the next starts, so a slot's contributions are added in
    // query order, whatever the order inside a posting list. Float addition depends on order, so
    // this keeps scores the same when lists are rearranged.
    it->second.for_each([&](const PostingElement& e) {
      if (allow(e.id)) scores.add(e.id, e.weight * q);
    });
  }
}

template <typename Allow>
std::vector<SparseHit> score_and_select(const SparseIndex::PostingMap& postings,
                                        uint64_t slot_bound, const SparseVector& query,
                                        uint64_t k, Allow&& allow) {
  // Up to 4194304 slots the flat arrays serve the query, at five bytes per slot: a float and a
  // flag, so at most about 20 MiB for each thread. Beyond that the hash table's memory follows the
  // slots touched instead of the largest slot number.
  if (slot_bound <= kDenseSlotLimit) {
    thread_local DenseScoreTable dense;
    dense.prepare(slot_bound);
    accumulate(dense, postings, query, allow);
    std::vector<SparseHit> entries = dense.take_entries();
    return top_k_from_scores(std::span<const SparseHit>(entries), k);
  }
  thread_local ScoreTable table;
  table.clear();
  accumulate(table, postings, query, allow);
  auto hits = top_k_from_scores(table.entries(), k);
  // The hits are a list of their own, so the table can be emptied before they are returned.
  table.clear();
  return hits;
}

// Heap order: NaN above every number and equal to NaN; equal scores by slot.
inline bool heap_less(const std::pair<float, uint32_t>& a, const std::pair<float, uint32_t>& b) {
  // Equal scores rank the higher slot as greater, so the lower slot is dropped first: with k = 1
  // and slots 1 and 2 both at 0.5, slot 2 stays. Giving NaN a fixed place keeps this a strict
  // ordering, which the heap functions require.
  bool a_nan = std::isnan(a.first), b_nan = std::isnan(b.first);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

// IEEE total order as a signed integer key.
inline int32_t total_order_key(float v) {
  // Negative floats grow in bit pattern as they fall in value. Flipping all bits but the sign
  // reverses them, so -2.0 sorts below -1.0, and -0.0 gets the key -1, just below the 0 of 0.0.
  auto bits = std::bit_cast<int32_t>(v);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// Every count is checked against the bytes that remain before anything is
// reserved for it. Repeated keys keep the last entry.
util::CodingResult<void> decode(util::ByteReader& r, SparseIndex::PostingMap& postings,
                                SparseIndex::VectorMap& vectors, uint64_t& len) {
  VX_ASSIGN_OR_RETURN(uint64_t posting_count, r.read_varint_u64());
  // A posting entry takes at least a dimension byte and a count byte.
  VX_RETURN_IF_ERROR(r.check_count(posting_count, 2));
  // The check above bounds this reservation by the input's length, so a damaged count cannot ask
  // for more memory than the bytes could justify.
  postings.reserve(posting_count);
  for (uint64_t p = 0; p < posting_count; ++p) {
    VX_ASSIGN_OR_RETURN(uint32_t dim, r.read_varint_u32());
    VX_ASSIGN_OR_RETURN(uint64_t n, r.read_varint_u64());
    // An element takes at least one slot byte and exactly four weight bytes. With 20 bytes left, a
    // count of 5 fails.
    VX_RETURN_IF_ERROR(r.check_count(n, 1 + 4));
    PostingList list;
    list.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      VX_ASSIGN_OR_RETURN(uint32_t slot, r.read_varint_u32());
      VX_ASSIGN_OR_RETURN(float weight, r.read_f32());
      list.push_back(PostingElement{slot, weight});
    }
    postings.insert_or_assign(dim, std::move(list));
  }
  VX_ASSIGN_OR_RETURN(uint64_t vector_count, r.read_varint_u64());
  // A vector entry takes at least a slot byte and two count bytes.
  VX_RETURN_IF_ERROR(r.check_count(vector_count, 3));
  vectors.reserve(vector_count);
  for (uint64_t v = 0; v < vector_count; ++v) {
    VX_ASSIGN_OR_RETURN(uint32_t slot, r.read_varint_u32());
    SparseVector vec;
    VX_ASSIGN_OR_RETURN(uint64_t a, r.read_varint_u64());
    VX_RETURN_IF_ERROR(r.check_count(a, 1));
    vec.indices.reserve(a);
    for (uint64_t i = 0; i < a; ++i) {
      VX_ASSIGN_OR_RETURN(uint32_t dim, r.read_varint_u32());
      vec.indices.push_back(dim);
    }
    // The number of values is stored separately from the number of indices. A difference is let
    // through here and refused by from_bytes, which can name the slot.
    VX_ASSIGN_OR_RETURN(uint64_t b, r.read_varint_u64());
    VX_RETURN_IF_ERROR(r.check_count(b, 4));
    vec.values.reserve(b);
    for (uint64_t i = 0; i < b; ++i) {
      VX_ASSIGN_OR_RETURN(float value, r.read_f32());
      vec.values.push_back(value);
    }
    vectors.insert_or_assign(slot, std::move(vec));
  }
  VX_ASSIGN_OR_RETURN(len, r.read_varint_u64());
  return {};
}

// The sparse-only list after len, when the bytes go on with its tag: true when they do. The
// slots must ascend.
util::CodingResult<bool> decode_sparse_only(util::ByteReader& r, util::Bitmap& slots) {
  // Bytes that end after len, or go on with a different byte, are not an error: the result is
  // false and the slots stay untouched.
  if (r.at_end() || r.bytes()[r.position()] != kSparseOnlyTag) return false;
  VX_RETURN_IF_ERROR(r.skip(1));
  VX_ASSIGN_OR_RETURN(uint64_t count, r.read_varint_u64());
  VX_RETURN_IF_ERROR(r.check_count(count, 1));
  std::vector<uint32_t> listed;
  listed.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    VX_ASSIGN_OR_RETURN(uint32_t slot, r.read_varint_u32());
    // The comparison includes equality, so a repeated slot is refused as well.
    if (!listed.empty() && slot <= listed.back()) {
      return std::unexpected(util::CodingError("sparse-only slots out of order"));
    }
    listed.push_back(slot);
  }
  slots = util::Bitmap(std::span<const uint32_t>(listed));
  return true;
}

Error corrupted(uint32_t slot, const char* what) {
  return Error::corruption(
      fmt::format("Corrupted SparseIndex: vector at slot {} has {}", slot, what));
}

}  // namespace

std::vector<SparseHit> top_k_from_scores(std::span<const SparseHit> scores, uint64_t k) {
  std::vector<SparseHit> out;
  // k is at least 1 from here on, so heap.front() is only read when the heap holds something.
  if (k == 0 || scores.empty()) return out;
  // A min-heap under heap_less: the front is the smallest item.
  auto greater = [](const auto& a, const auto& b) { return heap_less(b, a); };
  std::vector<std::pair<float, uint32_t>> heap;
  // Bounds the reservation by the number of scores, so a huge k costs nothing extra. The one added
  // below is for the item that is pushed before the smallest is popped.
  uint64_t keep = std::min<uint64_t>(k, scores.size());
  heap.reserve(keep + 1);
  for (const auto& [slot, score] : scores) {
    // An item below a full heap's minimum would be the one popped again.
    if (heap.size() == k && heap_less({score, slot}, heap.front())) continue;
    heap.emplace_back(score, slot);
    std::push_heap(heap.begin(), heap.end(), greater);
    if (heap.size() > k) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      heap.pop_back();
    }
  }
  out.reserve(heap.size());
  for (const auto& [score, slot] : heap) out.emplace_back(slot, score);
  // The heap's array is not sorted, so the hits are put in falling score order here. Equal scores
  // keep the order the heap left them in, which need not be slot order.
  std::stable_sort(out.begin(), out.end(), [](const SparseHit& a, const SparseHit& b) {
    return total_order_key(a.second) > total_order_key(b.second);
  });
  return out;
}

std::vector<SparseHit> top_k_from_scores(const std::unordered_map<uint32_t, float>& scores,
                                         uint64_t k) {
  // The map's order is unspecified, but which hits are chosen does not depend on it, since ties
  // are broken by slot. The order among equal scores may.
  std::vector<SparseHit> entries(scores.begin(), scores.end());
  return top_k_from_scores(std::span<const SparseHit>(entries), k);
}

void SparseIndex::insert(uint32_t slot, const SparseVector& vector) {
  // record_position and postings_match_vectors search the indices by bisection, and a repeated
  // index would put the slot into one posting list twice.
  VX_INVARIANT(std::adjacent_find(vector.indices.begin(), vector.indices.end(),
                                  std::greater_equal<>()) == vector.indices.end(),
               "sparse vector indices must be strictly increasing");
  // A replacement first takes the old postings out. It calls drop_vector rather than remove so
  // that the slot's sparse-only mark survives.
  if (vectors_.contains(slot)) drop_vector(slot);
  encoded_.reset();
  std::size_t n = std::min(vector.indices.size(), vector.values.size());
  std::vector<uint32_t> positions(n);
  for (std::size_t i = 0; i < n; ++i) {
    // push_back returns where the posting landed. Keeping that, one position per index in the same
    // order, lets a later removal go straight to the posting without scanning the list.
    positions[i] =
        postings_[vector.indices[i]].push_back(PostingElement{slot, vector.values[i]});
  }
  vectors_.insert_or_assign(slot, vector);
  positions_.insert_or_assign(slot, std::move(positions));
  // One past the largest slot, as the flat score table needs. Removals leave it alone, so it may
  // be higher than necessary until compaction recomputes it.
  slot_bound_ = std::max(slot_bound_, uint64_t{slot} + 1);
  len_ = vectors_.size();
}

void SparseIndex::record_position(uint32_t slot, uint32_t dim, uint32_t at) {
  const auto vector = vectors_.find(slot);
  const auto positions = positions_.find(slot);
  VX_INVARIANT(vector != vectors_.end() && positions != positions_.end(),
               "sparse index: a posting for a slot without a vector");
  // Positions run parallel to the vector's indices, so the place of dim among the indices is also
  // the place of its recorded position.
  const std::vector<uint32_t>& indices = vector->second.indices;
  const auto i = static_cast<std::size_t>(std::lower_bound(indices.begin(), indices.end(), dim) -
                                          indices.begin());
  // The size test comes first because the search may end past the last index. Positions are never
  // longer than the indices, so passing it also makes indices[i] valid.
  VX_INVARIANT(i < positions->second.size() && indices[i] == dim,
               "sparse index: a posting in a dimension its slot lacks");
  positions->second[i] = at;
}

// Returns true when the list has become empty. The map entry is left for the caller to erase,
// since the list passed in lives inside it.
bool SparseIndex::erase_posting(uint32_t dim, PostingList& list, uint32_t pos) {
  list.erase(pos);
  if (list.empty()) return true;
  if (!list.gaps_dominate()) return false;
  // Each closing is paid for by the removals that made its gaps: at least
  // half the list's length.
  const std::size_t from = list.close_gaps();
  // Closing gaps moves postings, so the positions recorded for them are out of date. Unless they
  // are recorded again, a later removal or remap would reach the wrong posting.
  list.for_each_position(from, [&](uint32_t at, const PostingElement& e) {
    record_position(e.id, dim, at);
  });
  return false;
}

void SparseIndex::remove(uint32_t slot) {
  if (sparse_only_.remove_checked(slot)) encoded_.reset();
  drop_vector(slot);
}

void SparseIndex::mark_sparse_only(uint32_t slot) {
  // from_bytes refuses a marked slot without a vector, so the rule is kept here before such bytes
  // can be written.
  VX_INVARIANT(vectors_.contains(slot), "sparse index: a sparse-only slot without a vector");
  if (sparse_only_.add_checked(slot)) encoded_.reset();
}

void SparseIndex::drop_vector(uint32_t slot) {
  // Extracting takes the entry out of the map but keeps it alive, so its indices can still be read
  // while the postings are removed.
  auto node = vectors_.extract(slot);
  if (node.empty()) return;
  encoded_.reset();
  auto positions = positions_.extract(slot);
  VX_INVARIANT(!positions.empty(), "sparse index: a vector without posting positions");
  std::vector<uint32_t> emptied;
  const std::vector<uint32_t>& indices = node.mapped().indices;
  // Runs over the positions, not the indices: insert makes postings only for indices that have a
  // value.
  for (std::size_t i = 0; i < positions.mapped().size(); ++i) {
    auto it = postings_.find(indices[i]);
    if (it == postings_.end()) continue;
    if (erase_posting(indices[i], it->second, positions.mapped()[i])) emptied.push_back(indices[i]);
  }
  // An emptied list must not stay in the map: postings_match_vectors rejects one, and equality
  // compares the number of dimensions.
  for (uint32_t dim : emptied) postings_.erase(dim);
  len_ = vectors_.size();
}

void SparseIndex::remap_slot(uint32_t old_slot, uint32_t new_slot) {
  if (old_slot == new_slot || !vectors_.contains(old_slot)) return;
  encoded_.reset();
  // Neither slot keeps its sparse-only mark, so the moved vector counts as unmarked until
  // mark_sparse_only is called for new_slot.
  sparse_only_.remove(old_slot);
  sparse_only_.remove(new_slot);
  if (vectors_.contains(new_slot)) {
    uint64_t len = len_;
    remove(new_slot);
    len_ = len;
  }
  auto node = vectors_.extract(old_slot);
  auto positions = positions_.extract(old_slot);
  VX_INVARIANT(!positions.empty(), "sparse index: a vector without posting positions");
  // Postings stay where they are and only their slot changes, so the recorded positions remain
  // right. A list is therefore not necessarily in slot order.
  for (std::size_t i = 0; i < positions.mapped().size(); ++i) {
    auto it = postings_.find(node.mapped().indices[i]);
    if (it != postings_.end()) it->second.at(positions.mapped()[i]).id = new_slot;
  }
  // Changing the key of the extracted node moves the vector without copying it. Any vector at
  // new_slot was removed above, so the insert finds the key free.
  node.key() = new_slot;
  vectors_.insert(std::move(node));
  positions.key() = new_slot;
  positions_.insert(std::move(positions));
  slot_bound_ = std::max(slot_bound_, uint64_t{new_slot} + 1);
}

void SparseIndex::compact(const std::unordered_map<uint32_t, uint32_t>& remap) {
  encoded_.reset();
  PostingMap postings;
  for (const auto& [dim, list] : postings_) {
    PostingList kept;
    // Slots missing from remap lose their postings here, and the survivors are appended to a fresh
    // list in their old order. A dimension that keeps none gets no list.
    list.for_each([&](const PostingElement& e) {
      auto it = remap.find(e.id);
      if (it != remap.end()) kept.push_back(PostingElement{it->second, e.weight});
    });
    if (!kept.empty()) postings.emplace(dim, std::move(kept));
  }
  VectorMap vectors;
  vectors.reserve(std::min(vectors_.size(), remap.size()));
  for (auto& [slot, v] : vectors_) {
    auto it = remap.find(slot);
    // The vector is moved, not copied, which leaves a hollow one behind in vectors_; the whole map
    // is replaced below.
    if (it != remap.end()) vectors.emplace(it->second, std::move(v));
  }
  util::Bitmap sparse_only;
  for (const uint32_t slot : sparse_only_) {
    auto it = remap.find(slot);
    if (it != remap.end()) sparse_only.add(it->second);
  }
  postings_ = std::move(postings);
  vectors_ = std::move(vectors);
  sparse_only_ = std::move(sparse_only);
  len_ = vectors_.size();
  update_slot_bound();
  // Must come last: it reads the new postings and vectors, and the old positions match neither
  // their slots nor their places.
  rebuild_positions();
}

void SparseIndex::rebuild_positions() {
  positions_.clear();
  positions_.reserve(vectors_.size());
  for (const auto& [slot, v] : vectors_) {
    // Every cell is created before any is filled, because record_position checks the length of a
    // slot's list and then writes into it by index.
    positions_.emplace(slot, std::vector<uint32_t>(std::min(v.indices.size(), v.values.size())));
  }
  for (const auto& [dim, list] : postings_) {
    list.for_each_position(0, [&](uint32_t at, const PostingElement& e) {
      record_position(e.id, dim, at);
    });
  }
}

void SparseIndex::update_slot_bound() {
  // Starts from zero so that the bound can fall: a largest slot of 9 gives 10, and no vectors give
  // 0.
  slot_bound_ = 0;
  for (const auto& [slot, v] : vectors_) slot_bound_ = std::max(slot_bound_, uint64_t{slot} + 1);
}

// The pointer leads into the index's own map, so it must not be used after the slot is removed or
// replaced.
const SparseVector* SparseIndex::get(uint32_t slot) const {
  auto it = vectors_.find(slot);
  return it == vectors_.end() ? nullptr : &it->second;
}

std::vector<SparseHit> SparseIndex::search(const SparseVector& query, uint64_t k) const {
  if (k == 0 || vectors_.empty()) return {};
  return score_and_select(postings_, slot_bound_, query, k, [](uint32_t) { return true; });
}

std::vector<SparseHit> SparseIndex::search_in(const SparseVector& query, uint64_t k,
                                              const util::Bitmap& allowed) const {
  if (k == 0 || vectors_.empty()) return {};
  // Above the limit the flag array would be as large as the slot numbers demand, so each posting
  // asks the bitmap instead.
  if (slot_bound_ > kDenseSlotLimit) {
    return score_and_select(postings_, slot_bound_, query, k,
                            [&](uint32_t slot) { return allowed.contains(slot); });
  }
  // A bitmap lookup per posting costs far more than the scoring itself, so
  // the admitted slots are spread into a flat per-thread flag array first
  // (cost: the admitted slots, set and cleared again).
  thread_local std::vector<uint8_t> flags;
  // The array only grows and is all zero between calls, so just the new part needs a value.
  if (flags.size() < slot_bound_) flags.resize(slot_bound_, 0);
  struct Spread {
    const util::Bitmap& allowed;
    uint64_t bound;
    std::vector<uint8_t>& flags;
    void set(uint8_t value) {
      for (uint32_t slot : allowed) {
        // The bitmap gives its slots in ascending order, so the first one past the bound ends the
        // loop. Slots beyond it have no postings to admit.
        if (slot >= bound) break;
        flags[slot] = value;
      }
    }
    // Runs after the return value has been computed, and also when scoring throws. It clears the
    // same slots that were set, so the next search on this thread starts with zeroed flags.
    ~Spread() { set(0); }
  } spread{allowed, slot_bound_, flags};
  spread.set(1);
  return score_and_select(postings_, slot_bound_, query, k,
                          [&](uint32_t slot) { return slot < slot_bound_ && flags[slot] != 0; });
}

Result<std::vector<uint8_t>> SparseIndex::to_bytes(bool list_sparse_only) const {
  // The maps' entries in their order, each measured and then written at its place on the pool.
  std::vector<const PostingMap::value_type*> dims;
  dims.reserve(postings_.size());
  for (const auto& entry : postings_) dims.push_back(&entry);
  std::vector<const VectorMap::value_type*> vecs;
  vecs.reserve(vectors_.size());
  for (const auto& entry : vectors_) vecs.push_back(&entry);

  const auto posting_size = [](const PostingMap::value_type& entry) {
    std::size_t n = util::varint_length(entry.first) + util::varint_length(entry.second.size());
    // Must count exactly what the writing pass below puts out: a varint for the slot and four
    // bytes for the weight.
    entry.second.for_each([&](const PostingElement& e) { n += util::varint_length(e.id) + 4; });
    return n;
  };
  const auto vector_size = [](const VectorMap::value_type& entry) {
    const SparseVector& v = entry.second;
    std::size_t n = util::varint_length(entry.first) + util::varint_length(v.indices.size()) +
                    util::varint_length(v.values.size()) + 4 * v.values.size();
    for (uint32_t index : v.indices) n += util::varint_length(index);
    return n;
  };
  // Rounds up: 2500 dimensions make 3 tasks, the last covering entries 2048 to 2499. Postings and
  // vectors are split separately, so no task holds both kinds.
  const std::size_t dim_tasks = (dims.size() + kEncodeEntries - 1) / kEncodeEntries;
  const std::size_t tasks = dim_tasks + (vecs.size() + kEncodeEntries - 1) / kEncodeEntries;
  // Task t covers kEncodeEntries postings (t < dim_tasks) or vectors (the others).
  const auto range_of = [&](std::size_t t) {
    const std::size_t first = (t < dim_tasks ? t : t - dim_tasks) * kEncodeEntries;
    const std::size_t count = t < dim_tasks ? dims.size() : vecs.size();
    return std::pair(first, std::min(count, first + kEncodeEntries));
  };
  std::vector<std::size_t> sizes(tasks, 0);
  // Each task adds only to its own element of sizes, so the tasks need no lock.
  util::parallel_for(0, tasks, 1, [&](std::size_t t) {
    const auto [first, last] = range_of(t);
    for (std::size_t i = first; i < last; ++i) {
      sizes[t] += t < dim_tasks ? posting_size(*dims[i]) : vector_size(*vecs[i]);
    }
  });
  // Layout: P, the postings, V, the vectors, len.
  std::vector<std::size_t> starts(tasks);
  std::size_t at = util::varint_length(dims.size());
  // exchange gives the task the current position and moves on by its size. If the count takes 1
  // byte and the sizes are 10 and 7, the starts are 1 and 11, and the vector count goes to 18.
  for (std::size_t t = 0; t < dim_tasks; ++t) starts[t] = std::exchange(at, at + sizes[t]);
  const std::size_t vector_count_at = at;
  at += util::varint_length(vecs.size());
  for (std::size_t t = dim_tasks; t < tasks; ++t) starts[t] = std::exchange(at, at + sizes[t]);
  const std::size_t len_at = at;
  // Allocated at full length before the tasks start. They write through raw pointers into separate
  // ranges, so the buffer must not be resized until they are done.
  std::vector<uint8_t> out(len_at + util::varint_length(len_));
  sparse_put_varint(out.data(), dims.size());
  sparse_put_varint(out.data() + vector_count_at, vecs.size());
  sparse_put_varint(out.data() + len_at, len_);
  util::parallel_for(0, tasks, 1, [&](std::size_t t) {
    const auto [first, last] = range_of(t);
    uint8_t* p = out.data() + starts[t];
    for (std::size_t i = first; i < last; ++i) {
      if (t < dim_tasks) {
        const auto& [dim, list] = *dims[i];
        p = sparse_put_varint(p, dim);
        p = sparse_put_varint(p, list.size());
        list.for_each([&](const PostingElement& e) {
          p = sparse_put_f32(sparse_put_varint(p, e.id), e.weight);
        });
      } else {
        const auto& [slot, vec] = *vecs[i];
        p = sparse_put_varint(p, slot);
        p = sparse_put_varint(p, vec.indices.size());
        for (uint32_t index : vec.indices) p = sparse_put_varint(p, index);
        p = sparse_put_varint(p, vec.values.size());
        for (float value : vec.values) p = sparse_put_f32(p, value);
      }
    }
    // A task that writes more or less than it measured would run into its neighbour or leave a
    // hole.
    VX_INVARIANT(p == out.data() + starts[t] + sizes[t], "sparse index byte form size");
  });
  // Appended after the parallel part because it may reallocate the buffer. The bitmap's ascending
  // order is what decode_sparse_only requires.
  if (list_sparse_only) {
    out.push_back(kSparseOnlyTag);
    util::write_varint_u64(out, sparse_only_.cardinality());
    for (const uint32_t slot : sparse_only_) util::write_varint_u32(out, slot);
  }
  return out;
}

Result<util::ByteChain> SparseIndex::encode(bool list_sparse_only) {
  // One byte string is kept for both forms, so it serves only while the caller asks for the same
  // form. Changes to the vectors or the sparse-only marks reset it.
  if (!encoded_ || encoded_lists_sparse_only_ != list_sparse_only) {
    VX_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, to_bytes(list_sparse_only));
    encoded_ = std::move(bytes);
    encoded_lists_sparse_only_ = list_sparse_only;
  }
  return util::ByteChain(*encoded_);
}

Result<SparseIndex> SparseIndex::from_bytes(std::span<const uint8_t> bytes) {
  SparseIndex index;
  util::ByteReader reader(bytes);
  // The two decoding steps run inside one lambda so that an error from either gets the same
  // message prefix below.
  util::CodingResult<bool> listed = [&]() -> util::CodingResult<bool> {
    VX_RETURN_IF_ERROR(decode(reader, index.postings_, index.vectors_, index.len_));
    return decode_sparse_only(reader, index.sparse_only_);
  }();
  if (!listed) {
    return std::unexpected(
        Error::corruption(fmt::format("SparseIndex deserialize: {}", listed.error().message())));
  }
  index.lists_sparse_only_ = *listed;
  for (const uint32_t slot : index.sparse_only_) {
    if (!index.vectors_.contains(slot)) {
      return std::unexpected(Error::corruption(
          fmt::format("Corrupted SparseIndex: sparse-only slot {} has no vector", slot)));
    }
  }
  // These checks come before the postings are compared, since that comparison bisects the indices
  // and uses an index's place to read the value beside it.
  for (const auto& [slot, vec] : index.vectors_) {
    if (vec.indices.size() != vec.values.size()) {
      return std::unexpected(corrupted(slot, "mismatched lengths"));
    }
    for (std::size_t i = 1; i < vec.indices.size(); ++i) {
      if (vec.indices[i] <= vec.indices[i - 1]) {
        return std::unexpected(corrupted(slot, "unsorted indices"));
      }
    }
    // Refuses NaN and infinities, which would otherwise spread into the score of any query that
    // shares the dimension.
    for (float value : vec.values) {
      if (!std::isfinite(value)) return std::unexpected(corrupted(slot, "non-finite weight"));
    }
  }
  // Postings and len are only an index over the vectors: when a damaged file
  // lets them disagree, the vectors are the truth. Each slot's score sums its
  // terms in query order, so rebuilt postings score exactly the same.
  if (!index.postings_match_vectors()) index.rebuild_postings();
  // Replaces the stored length, which is read to get past it but not relied on.
  index.len_ = index.vectors_.size();
  index.update_slot_bound();
  // Positions are not part of the byte form. They are derived once the postings are final, whether
  // read or rebuilt.
  index.rebuild_positions();
  return index;
}

bool SparseIndex::postings_match_vectors() const {
  std::size_t pairs = 0;
  for (const auto& [slot, vec] : vectors_) pairs += vec.indices.size();
  std::size_t elements = 0;
  for (const auto& [dim, list] : postings_) {
    // An empty list adds nothing to the total, so the count below would not notice it.
    if (list.empty()) return false;
    elements += list.size();
  }
  if (elements != pairs) return false;
  // With equal totals, every element naming a distinct (slot, dimension) pair
  // of the vectors with the same weight makes the two a bijection.
  std::unordered_set<uint32_t> seen;
  for (const auto& [dim, list] : postings_) {
    for (const PostingElement& e : list) {
      // A slot named twice in one dimension could make up for a posting missing elsewhere: slot 4
      // twice and slot 5 absent still gives the right total.
      if (!seen.insert(e.id).second) return false;
      auto it = vectors_.find(e.id);
      if (it == vectors_.end()) return false;
      const SparseVector& vec = it->second;
      auto pos = std::lower_bound(vec.indices.begin(), vec.indices.end(), dim);
      if (pos == vec.indices.end() || *pos != dim) return false;
      if (!same_bits(vec.values[pos - vec.indices.begin()], e.weight)) return false;
    }
    // The list's slots leave one by one: clear() would zero the bucket array that the longest
    // list grew, once for every later dimension.
    for (const PostingElement& e : list) seen.erase(e.id);
  }
  return true;
}

// Relies on the equal lengths that from_bytes has already checked. Slots enter the lists in the
// order the vector map yields them, and the recorded positions must be rebuilt afterwards.
void SparseIndex::rebuild_postings() {
  postings_.clear();
  for (const auto& [slot, vec] : vectors_) {
    for (std::size_t i = 0; i < vec.indices.size(); ++i) {
      postings_[vec.indices[i]].push_back(PostingElement{slot, vec.values[i]});
    }
  }
}

// Positions, the slot bound and the cached bytes take no part, since they are derived from or
// follow the compared state and can differ between indexes with the same content.
bool operator==(const SparseIndex& a, const SparseIndex& b) {
  if (a.len_ != b.len_ || a.vectors_ != b.vectors_ || a.postings_.size() != b.postings_.size() ||
      a.sparse_only_ != b.sparse_only_) {
    return false;
  }
  // With equal numbers of dimensions, finding each of a's in b is enough to show that the two sets
  // are the same.
  for (const auto& [dim, list] : a.postings_) {
    auto it = b.postings_.find(dim);
    if (it == b.postings_.end()) return false;
    const PostingList& x = list;
    const PostingList& y = it->second;
    // Compares the lists element by element in their own order, so the same postings in a
    // different order count as unequal. Weights must match in every bit.
    if (!std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](const PostingElement& p, const PostingElement& q) {
                      return p.id == q.id && same_bits(p.weight, q.weight);
                    })) {
      return false;
    }
  }
  return true;
}

}  // namespace vorbix
