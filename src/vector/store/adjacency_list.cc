// An adjacency list's records, its position table (open addressing, linear
// probing, deletion by backward shift) and its gaps.
#include "src/vector/store/adjacency_list.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "src/util/error.h"

namespace vorbix {

namespace {

// Lists up to this length are scanned; longer ones get a table.
constexpr std::size_t kTableFrom = 16;

uint32_t key_hash(std::string_view peer, std::string_view type) {
  const EdgeIdHash hash;
  uint64_t h = hash(peer) ^ (hash(type) * 0x9e3779b97f4a7c15ULL);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 29;
  return static_cast<uint32_t>(h >> 32);
}

uint32_t key_hash(const EdgeRecord& r) { return key_hash(r.peer_id, r.edge_type); }

}  // namespace

std::size_t EdgeIdHash::operator()(std::string_view s) const {
  // Eight bytes at a time, multiply-xorshift mixing; fixed for every build.
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ULL;
  uint64_t h = 0x243f6a8885a308d3ULL ^ (static_cast<uint64_t>(s.size()) * kMul);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

// The table maps a key's hash to the position of its record (plus one, 0
// marking a free slot); keys are compared on the records themselves, so the
// table holds no strings. Gaps are positions whose record was removed with
// the order kept.
struct AdjacencyList::Side {
  struct Slot {
    uint32_t hash = 0;
    uint32_t pos_plus_one = 0;
  };

  std::vector<Slot> table;  // power-of-two size, at most half full
  std::size_t entries = 0;
  util::GapSet gaps;

  std::size_t mask() const { return table.size() - 1; }

  void reset_table(std::size_t records) {
    table.assign(std::bit_ceil(std::max<std::size_t>(32, records * 2)), Slot{});
    entries = 0;
  }

  void insert(uint32_t hash, std::size_t pos) {
    if ((entries + 1) * 2 > table.size()) grow();
    std::size_t i = hash & mask();
    while (table[i].pos_plus_one != 0) i = (i + 1) & mask();
    table[i] = Slot{hash, static_cast<uint32_t>(pos + 1)};
    ++entries;
  }

  // The slot that holds `pos`.
  std::size_t slot_of(uint32_t hash, std::size_t pos) const {
    const auto want = static_cast<uint32_t>(pos + 1);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      const Slot& s = table[i];
      VX_INVARIANT(s.pos_plus_one != 0, "adjacency list: a record missing from its table");
      if (s.pos_plus_one == want) return i;
    }
  }

  void move_entry(uint32_t hash, std::size_t from, std::size_t to) {
    table[slot_of(hash, from)].pos_plus_one = static_cast<uint32_t>(to + 1);
  }

  void erase_entry(uint32_t hash, std::size_t pos) {
    std::size_t hole = slot_of(hash, pos);
    // Backward shift: later members of the probe run move up into the hole
    // unless their home lies cyclically after the hole.
    for (std::size_t j = (hole + 1) & mask(); table[j].pos_plus_one != 0; j = (j + 1) & mask()) {
      const std::size_t home = table[j].hash & mask();
      const bool stays = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
      if (stays) continue;
      table[hole] = table[j];
      hole = j;
    }
    table[hole] = Slot{};
    --entries;
  }

  void grow() {
    std::vector<Slot> old = std::move(table);
    table.assign(old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.pos_plus_one == 0) continue;
      std::size_t i = s.hash & mask();
      while (table[i].pos_plus_one != 0) i = (i + 1) & mask();
      table[i] = s;
    }
  }

};

AdjacencyList::AdjacencyList(std::vector<EdgeRecord> records) : records_(std::move(records)) {
  if (records_.size() > kTableFrom) index_all();
}

AdjacencyList::AdjacencyList(const AdjacencyList& other)
    : records_(other.records_),
      side_(other.side_ ? std::make_unique<Side>(*other.side_) : nullptr) {}

AdjacencyList& AdjacencyList::operator=(const AdjacencyList& other) {
  if (this != &other) *this = AdjacencyList(other);
  return *this;
}

AdjacencyList::AdjacencyList() = default;
AdjacencyList::AdjacencyList(AdjacencyList&&) noexcept = default;
AdjacencyList& AdjacencyList::operator=(AdjacencyList&&) noexcept = default;
AdjacencyList::~AdjacencyList() = default;

std::size_t AdjacencyList::size() const {
  return records_.size() - (side_ ? side_->gaps.size() : 0);
}

std::size_t AdjacencyList::next_item(std::size_t pos) const {
  return side_ ? side_->gaps.next_item(pos, records_.size()) : pos;
}

std::size_t AdjacencyList::find(std::string_view peer, std::string_view type) const {
  if (!side_) {
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].peer_id == peer && records_[i].edge_type == type) return i;
    }
    return npos;
  }
  const uint32_t hash = key_hash(peer, type);
  const Side& side = *side_;
  for (std::size_t i = hash & side.mask(); side.table[i].pos_plus_one != 0;
       i = (i + 1) & side.mask()) {
    const Side::Slot& s = side.table[i];
    if (s.hash != hash) continue;
    const EdgeRecord& r = records_[s.pos_plus_one - 1];
    if (r.peer_id == peer && r.edge_type == type) return s.pos_plus_one - 1;
  }
  return npos;
}

void AdjacencyList::push_back(EdgeRecord record) {
  VX_INVARIANT(records_.size() < std::numeric_limits<uint32_t>::max() - 1,
               "adjacency list: too many records for one id");
  records_.push_back(std::move(record));
  if (side_) {
    side_->insert(key_hash(records_.back()), records_.size() - 1);
  } else if (records_.size() > kTableFrom) {
    index_all();
  }
}

void AdjacencyList::swap_remove(std::size_t pos) {
  const std::size_t last = records_.size() - 1;  // never a gap
  if (side_) {
    side_->erase_entry(key_hash(records_[pos]), pos);
    if (pos != last) side_->move_entry(key_hash(records_[last]), last, pos);
  }
  if (pos != last) records_[pos] = std::move(records_[last]);
  records_.pop_back();
  settle();
}

void AdjacencyList::erase(std::size_t pos) {
  if (!side_) {
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(pos));
    return;
  }
  side_->erase_entry(key_hash(records_[pos]), pos);
  if (pos + 1 == records_.size()) {
    records_.pop_back();
  } else {
    records_[pos] = EdgeRecord{};  // frees the payload now
    side_->gaps.insert(pos);
  }
  settle();
}

void AdjacencyList::settle() {
  if (!side_) return;
  util::GapSet& gaps = side_->gaps;
  while (!records_.empty() && gaps.contains(records_.size() - 1)) {
    gaps.erase(records_.size() - 1);
    records_.pop_back();
  }
  // Gaps at most as many as records: walks cost at most twice the records,
  // and each closing is paid for by the removals that made its gaps.
  if (gaps.size() * 2 <= records_.size()) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (gaps.contains(i)) continue;
    if (kept != i) records_[kept] = std::move(records_[i]);
    ++kept;
  }
  records_.resize(kept);
  gaps.clear();
  if (records_.size() <= kTableFrom) {
    side_.reset();
  } else {
    index_all();
  }
}

void AdjacencyList::index_all() {
  if (!side_) side_ = std::make_unique<Side>();
  side_->reset_table(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (!side_->gaps.contains(i)) side_->insert(key_hash(records_[i]), i);
  }
}

}  // namespace vorbix
