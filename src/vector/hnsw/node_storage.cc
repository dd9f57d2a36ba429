// Node record layout, growth, metadata, neighbour lists and float vectors.
// No lock: readers share a storage only while nobody writes.
#include "src/vector/hnsw/node_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "src/util/error.h"

namespace vorbix::hnsw {
namespace {

// Byte sizes above this are refused before allocation.
constexpr uint64_t kMaxLayoutBytes = (uint64_t{1} << 63) - 64;

// Exact multiples stay as they are: 64 gives 64, 65 gives 128.
uint64_t round_up_64(uint64_t x) { return (x + 63) / 64 * 64; }

// The growth rule: 64 records first, then doubling.
uint64_t next_capacity(uint64_t capacity) { return capacity == 0 ? 64 : capacity * 2; }

}  // namespace

// Throws and so never returns; record_mut relies on that to go no further with a bad id.
void NodeStorage::out_of_bounds(uint32_t id, uint64_t len) {
  throw util::InvariantViolation(fmt::format("Node ID {} out of bounds (len={})", id, len));
}

// Copies the ids out, so the result outlives later writes to the record. An empty list skips
// memcpy, whose pointers must be valid even for zero bytes.
std::vector<uint32_t> NeighborView::to_vector() const {
  std::vector<uint32_t> out(count_);
  if (count_ != 0) std::memcpy(out.data(), bytes_, 4 * static_cast<size_t>(count_));
  return out;
}

bool NeighborView::contains(uint32_t id) const {
  for (uint32_t x : *this) {
    if (x == id) return true;
  }
  return false;
}

// Lays out one record: a 2-byte neighbour count in the first 4 bytes, room for 2 * m level-0 ids
// of 4 bytes each, the vector, then 5 bytes of metadata (4 for the slot, 1 for the level). With m
// = 16 and 16 float dimensions the vector starts at 132 and the metadata at 196; 201 bytes round
// up to a 256-byte record. No memory is taken until the first node is allocated.
NodeStorage NodeStorage::create(uint64_t dimensions, uint64_t m, uint8_t max_level, bool sq8) {
  NodeStorage s;
  s.dimensions_ = dimensions;
  s.neighbors_offset_ = 4;
  s.vector_offset_ = 4 + 8 * m;
  s.metadata_offset_ = s.vector_offset_ + (sq8 ? dimensions : 4 * dimensions);
  s.node_size_ = round_up_64(s.metadata_offset_ + 5);
  s.max_neighbors_ = 2 * m;
  s.max_neighbors_upper_ = m;
  s.max_level_ = sq8 ? max_level : 8;
  s.sq8_ = sq8;
  return s;
}

// Wraps records that lie in memory kept alive by owner, without copying them. The geometry is
// checked before any field is set, and the result is read-only: record_mut and grow_to refuse it.
// Whether the records are quantized, the norms and the upper levels come afterwards through
// restore_auxiliary.
std::expected<NodeStorage, std::string> NodeStorage::from_mapping(
    std::shared_ptr<const void> owner, std::span<const std::byte> bytes,
    const RecordGeometry& g) {
  // This also rejects a node_size of 0, since no unsigned offset is below it, so the divisions
  // further down cannot divide by zero.
  if (g.neighbors_offset >= g.node_size) {
    return std::unexpected(fmt::format("Invalid segment: neighbors_offset {} >= node_size {}",
                                       g.neighbors_offset, g.node_size));
  }
  if (g.vector_offset >= g.node_size) {
    return std::unexpected(fmt::format("Invalid segment: vector_offset {} >= node_size {}",
                                       g.vector_offset, g.node_size));
  }
  // Every read of a record must stay inside it, whatever the header says.
  const bool lists_fit = g.max_neighbors <= (g.node_size - g.neighbors_offset) / 4 &&
                         g.neighbors_offset + 4 * g.max_neighbors <= g.node_size;
  // The first comparison keeps the subtraction from wrapping when metadata_offset lies beyond the
  // record. The 5 bytes are the slot and the level.
  const bool fields_fit = g.metadata_offset <= g.node_size && g.node_size - g.metadata_offset >= 5;
  // One byte per component at least (SQ8 codes); restore_auxiliary checks the
  // real width once the file says whether the records are quantized.
  const bool vector_fits =
      g.dimensions <= g.node_size && g.vector_offset + g.dimensions <= g.node_size;
  if (!lists_fit || !fields_fit || !vector_fits || g.node_size < 4) {
    return std::unexpected(
        fmt::format("Invalid segment: record geometry does not fit node_size {}", g.node_size));
  }
  // Dividing the byte count, instead of multiplying len by node_size, keeps a huge len from
  // overflowing past the check.
  if (g.len > bytes.size() / g.node_size) {
    return std::unexpected(fmt::format("Invalid segment: {} records need more than {} bytes",
                                       g.len, bytes.size()));
  }
  NodeStorage s;
  s.mapped_owner_ = std::move(owner);
  s.mapped_ = bytes;
  s.is_mapped_ = true;
  s.len_ = g.len;
  s.node_size_ = g.node_size;
  s.neighbors_offset_ = g.neighbors_offset;
  s.vector_offset_ = g.vector_offset;
  s.metadata_offset_ = g.metadata_offset;
  s.dimensions_ = g.dimensions;
  s.max_neighbors_ = g.max_neighbors;
  // Mirrors create, where level 0 holds 2 * m neighbours and each upper level m.
  s.max_neighbors_upper_ = g.max_neighbors / 2;
  s.max_level_ = 8;
  return s;
}

// Second step after from_mapping: supplies what the records themselves do not hold. The only
// failure comes before the first assignment, so a refused call leaves the storage unchanged.
std::expected<void, std::string> NodeStorage::restore_auxiliary(
    bool sq8, bool sq8_trained, std::optional<compression::ScalarParams> params,
    std::vector<float> norms, std::vector<int32_t> sums, UpperMap upper) {
  // A component is one code byte under SQ8 and a 4-byte float otherwise. The division is tested
  // first, so the product in the second test cannot overflow.
  const uint64_t width = sq8 ? 1 : 4;
  if (dimensions_ > (node_size_ - vector_offset_) / width ||
      vector_offset_ + width * dimensions_ > metadata_offset_) {
    return std::unexpected(std::string("Invalid segment: vector area does not fit the record"));
  }
  sq8_ = sq8;
  sq8_trained_ = sq8_trained;
  sq8_params_ = std::move(params);
  norms_ = std::move(norms);
  sq8_sums_ = std::move(sums);
  upper_at_.clear();
  upper_lists_.clear();
  upper_ids_.clear();
  upper_bytes_ = 0;
  for (auto& [id, lists] : upper) {
    // Sizes are added up before the move on the next statement, which takes the lists away.
    for (const auto& list : lists) upper_bytes_ += kUpperListBytes + 4 * list.size();
    upper_entry(id) = std::move(lists);
  }
  return {};
}

// Copies a mapped or owned storage into a block of its own, so the copy can be changed even when
// the source is mapped. The block is sized for exactly len_ + extra records, so that many further
// nodes fit without another growth.
NodeStorage NodeStorage::owned_copy(uint64_t extra) const {
  NodeStorage s;
  s.len_ = len_;
  s.node_size_ = node_size_;
  s.neighbors_offset_ = neighbors_offset_;
  s.vector_offset_ = vector_offset_;
  s.metadata_offset_ = metadata_offset_;
  s.dimensions_ = dimensions_;
  s.max_neighbors_ = max_neighbors_;
  s.max_neighbors_upper_ = max_neighbors_upper_;
  s.max_level_ = max_level_;
  s.upper_at_ = upper_at_;
  s.upper_lists_ = upper_lists_;
  s.upper_ids_ = upper_ids_;
  s.upper_bytes_ = upper_bytes_;
  s.sq8_ = sq8_;
  s.sq8_params_ = sq8_params_;
  s.norms_ = norms_;
  s.sq8_sums_ = sq8_sums_;
  s.training_buffer_ = training_buffer_;
  s.sq8_trained_ = sq8_trained_;
  uint64_t capacity;
  VX_INVARIANT(!__builtin_add_overflow(len_, extra, &capacity), "Node storage layout overflow");
  // grow_to insists on a capacity above the current one, so an empty copy with no extra room must
  // skip it.
  if (capacity != 0) {
    s.grow_to(capacity);
    if (len_ != 0) std::memcpy(s.owned_.data(), base(), len_ * node_size_);
  }
  return s;
}

// Equal geometry means records can be copied byte for byte between the two. Length, capacity and
// max_level_ are not compared.
bool NodeStorage::same_geometry(const NodeStorage& other) const {
  return node_size_ == other.node_size_ && neighbors_offset_ == other.neighbors_offset_ &&
         vector_offset_ == other.vector_offset_ && metadata_offset_ == other.metadata_offset_ &&
         dimensions_ == other.dimensions_ && max_neighbors_ == other.max_neighbors_ &&
         max_neighbors_upper_ == other.max_neighbors_upper_ && sq8_ == other.sq8_;
}

// For a mapping this is the number of whole records its bytes could hold, which may exceed len_.
uint64_t NodeStorage::capacity() const {
  if (is_mapped_) return node_size_ == 0 ? 0 : mapped_.size() / node_size_;
  return capacity_;
}

// Every write to a record passes here, which enforces both the id range and the ban on changing a
// mapping. The pointer is good only until the next growth, which replaces the block.
std::byte* NodeStorage::record_mut(uint32_t id) {
  if (id >= len_) [[unlikely]]
    out_of_bounds(id, len_);
  VX_INVARIANT(!is_mapped_, "Cannot mutate mmap-backed storage");
  uint64_t offset;
  VX_INVARIANT(!__builtin_mul_overflow(static_cast<uint64_t>(id), node_size_, &offset),
               "Node offset overflow");
  return owned_.data() + offset;
}

void NodeStorage::grow_to(uint64_t new_capacity) {
  VX_INVARIANT(!is_mapped_, "Cannot grow mmap-backed storage");
  uint64_t bytes;
  VX_INVARIANT(!__builtin_mul_overflow(new_capacity, node_size_, &bytes) &&
                   bytes <= kMaxLayoutBytes && new_capacity > capacity_,
               "Node storage layout overflow");
  // A fresh zeroed block, at least 64-byte aligned (large ones on huge pages).
  ZeroedBlock block = ZeroedBlock::allocate(bytes);
  // owned_copy sets len_ before its first block exists, so a nonzero len_ alone does not prove
  // there is anything to copy.
  if (owned_ && len_ != 0) std::memcpy(block.data(), owned_.data(), len_ * node_size_);
  owned_ = std::move(block);
  capacity_ = new_capacity;
}

uint32_t NodeStorage::allocate_node() {
  VX_INVARIANT(!is_mapped_, "Cannot grow mmap-backed storage");
  // 4294967295 is the builder's "none", so it is never handed out.
  VX_INVARIANT(len_ < kNoNode, fmt::format("Node ID {} out of bounds (len={})", len_, len_));
  if (len_ == capacity_) grow_to(next_capacity(capacity_));
  return static_cast<uint32_t>(len_++);
}

// Reserves count consecutive ids and returns the first. The final capacity is worked out before
// growing, so records move at most once: from an empty storage, 100 nodes step through 64 to 128
// and allocate only the 128.
uint32_t NodeStorage::allocate_nodes(uint64_t count) {
  VX_INVARIANT(!is_mapped_, "Cannot grow mmap-backed storage");
  VX_INVARIANT(count <= kNoNode - len_,
               fmt::format("Node ID {} out of bounds (len={})", kNoNode, len_));
  const uint64_t first = len_;
  uint64_t capacity = capacity_;
  while (capacity < len_ + count) {
    const uint64_t next = next_capacity(capacity);
    VX_INVARIANT(next > capacity, "Node storage layout overflow");
    capacity = next;
  }
  if (capacity != capacity_) grow_to(capacity);
  len_ += count;
  // With the norms already sized, set_vector on these ids writes in place and write_norm does not
  // resize the vector.
  if (!sq8_ && norms_.size() < len_) norms_.resize(len_);
  return static_cast<uint32_t>(first);
}

// Read with memcpy because the offset need not be a multiple of 4: SQ8 with m = 16 and 10
// dimensions puts the metadata at 142.
uint32_t NodeStorage::slot(uint32_t id) const {
  uint32_t v;
  std::memcpy(&v, record(id) + metadata_offset_, sizeof v);
  return v;
}

void NodeStorage::set_slot(uint32_t id, uint32_t slot) {
  std::memcpy(record_mut(id) + metadata_offset_, &slot, sizeof slot);
}

uint8_t NodeStorage::level(uint32_t id) const {
  return static_cast<uint8_t>(record(id)[metadata_offset_ + 4]);
}

void NodeStorage::set_level(uint32_t id, uint8_t level) {
  record_mut(id)[metadata_offset_ + 4] = static_cast<std::byte>(level);
}

// Replaces the level-0 list. Ids left from a longer earlier list stay in the record beyond the new
// count, so the count alone tells where the list ends.
void NodeStorage::set_neighbors(uint32_t id, std::span<const uint32_t> ids) {
  VX_INVARIANT(ids.size() <= max_neighbors_,
               fmt::format("Too many neighbors: {} > {}", ids.size(), max_neighbors_));
  std::byte* rec = record_mut(id);
  const uint16_t count = static_cast<uint16_t>(ids.size());
  std::memcpy(rec, &count, sizeof count);
  if (!ids.empty()) std::memcpy(rec + neighbors_offset_, ids.data(), 4 * ids.size());
}

// Finds or creates the upper lists of a node. upper_at_ maps an id to its position in
// upper_lists_, and upper_ids_ maps that position back, so the two vectors must grow together. If
// node 70 is the first with upper levels, upper_at_ gets 71 entries and entry 70 holds 0. The
// returned reference may dangle once another node's entry is created.
NodeStorage::UpperLists& NodeStorage::upper_entry(uint32_t id) {
  if (id >= upper_at_.size()) upper_at_.resize(static_cast<uint64_t>(id) + 1, kNoNode);
  if (upper_at_[id] == kNoNode) {
    VX_INVARIANT(upper_lists_.size() < kNoNode, "too many nodes with upper levels");
    upper_at_[id] = static_cast<uint32_t>(upper_lists_.size());
    upper_lists_.emplace_back();
    upper_ids_.push_back(id);
  }
  return upper_lists_[upper_at_[id]];
}

// Grows the node's lists to count and never shrinks them, so existing neighbours are kept. Each
// added list is charged kUpperListBytes in upper_bytes_.
void NodeStorage::allocate_upper_levels(uint32_t id, uint64_t count) {
  UpperLists& lists = upper_entry(id);
  if (lists.size() >= count) return;
  upper_bytes_ += kUpperListBytes * (count - lists.size());
  lists.resize(count);
}

void NodeStorage::set_neighbors_at_level(uint32_t id, uint8_t level,
                                         std::span<const uint32_t> ids) {
  if (level == 0) {
    set_neighbors(id, ids);
    return;
  }
  allocate_upper_levels(id, level);
  // Level 0 lives in the record, so level 1 is at index 0.
  std::vector<uint32_t>& list = upper_entry(id)[level - 1];
  upper_bytes_ += 4 * ids.size();
  // The old size has to be read before assign replaces the list.
  upper_bytes_ -= 4 * list.size();
  list.assign(ids.begin(), ids.end());
}

// upper_ids_ is in order of creation; a sorted copy is returned so the internal pairing with
// upper_lists_ stays intact.
std::vector<uint32_t> NodeStorage::upper_nodes() const {
  std::vector<uint32_t> nodes = upper_ids_;
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

NodeStorage::UpperMap NodeStorage::upper_neighbors() const {
  UpperMap map;
  for (std::size_t i = 0; i < upper_ids_.size(); ++i) map.emplace(upper_ids_[i], upper_lists_[i]);
  return map;
}

// A resize can move every norm, so concurrent writers of different ids need the vector sized
// beforehand, as allocate_nodes does for float storage.
void NodeStorage::write_norm(uint32_t id, float norm) {
  if (norms_.size() < static_cast<uint64_t>(id) + 1) norms_.resize(static_cast<uint64_t>(id) + 1);
  norms_[id] = norm;
}

std::expected<void, std::string> NodeStorage::set_vector(uint32_t id,
                                                         std::span<const float> vector) {
  if (vector.size() != dimensions_) {
    return std::unexpected(std::string("Vector dimension mismatch"));
  }
  if (sq8_) return set_vector_sq8(id, vector);
  std::byte* rec = record_mut(id);
  if (!vector.empty()) std::memcpy(rec + vector_offset_, vector.data(), 4 * vector.size());
  // Sequential from -0.0, each multiply and add rounded on its own: this sum
  // reaches segment files, so it must not depend on the kernel tier.
  float norm = -0.0f;
  // What is kept is the squared length, with no root taken: (3, 4) gives 25.
  for (float x : vector) norm = norm + x * x;
  write_norm(id, norm);
  return {};
}

// Returns a view, not a copy; it must not be held across a growth of the storage.
std::expected<std::span<const float>, std::string> NodeStorage::vector(uint32_t id) const {
  if (sq8_) {
    return std::unexpected(std::string("get_vector_ref not supported for SQ8, use get_dequantized()"));
  }
  return std::span<const float>(float_vector_unchecked(id), dimensions_);
}

std::optional<std::vector<float>> NodeStorage::get_dequantized(uint32_t id) const {
  std::vector<float> out(dimensions_);
  if (!get_dequantized_into(id, out)) return std::nullopt;
  return out;
}

// Float records are copied, trained SQ8 codes are decoded, and before training the exact values
// come from the training buffer. False means SQ8 data that is not available. out must have room
// for dimensions_ values, as the copies do not check it.
bool NodeStorage::get_dequantized_into(uint32_t id, std::span<float> out) const {
  if (!sq8_) {
    const float* v = float_vector_unchecked(id);
    std::copy(v, v + dimensions_, out.begin());
    return true;
  }
  if (!sq8_trained_) {
    // The buffer holds the vectors back to back in id order: with 16 dimensions, node 3 occupies
    // 48 to 63, so at least 64 values must be present.
    const uint64_t start = static_cast<uint64_t>(id) * dimensions_;
    if (training_buffer_.size() < start + dimensions_) return false;
    std::copy(training_buffer_.begin() + start, training_buffer_.begin() + start + dimensions_,
              out.begin());
    return true;
  }
  if (!sq8_params_) return false;
  sq8_params_->dequantize_into(std::span<const uint8_t>(codes_unchecked(id), dimensions_), out);
  return true;
}

std::expected<std::span<const uint8_t>, std::string> NodeStorage::quantized_vector(
    uint32_t id) const {
  if (!sq8_) return std::unexpected(std::string("quantized_vector() only available in SQ8 mode"));
  return std::span<const uint8_t>(codes_unchecked(id), dimensions_);
}

uint64_t NodeStorage::memory_usage() const {
  // An owned block counts in full, including records not yet handed out; a mapping counts all its
  // bytes.
  uint64_t total = is_mapped_ ? mapped_.size() : capacity_ * node_size_;
  total += upper_bytes_;
  total += 4 * (norms_.size() + sq8_sums_.size() + training_buffer_.size());
  return total;
}

// Covers the len_ records in use and leaves out spare capacity.
std::span<const std::byte> NodeStorage::as_bytes() const {
  if (len_ == 0) return {};
  return std::span<const std::byte>(base(), len_ * node_size_);
}

}  // namespace vorbix::hnsw
