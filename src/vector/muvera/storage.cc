// Token storage: appends, slot alignment, bounded reads, compaction and the
// two byte strings.
#include "src/vector/muvera/storage.h"

#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/format.h>

#include "src/util/coding.h"

namespace vorbix {

namespace {

// The largest values the two fields of an Offset can hold. check_add compares against them so that
// the narrowing casts in add cannot lose bits.
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU16Max = std::numeric_limits<uint16_t>::max();
// Four bytes of first_token and two of token_count. Alignment padding makes the struct itself
// larger, so entries are written field by field instead of being copied as memory.
constexpr std::size_t kOffsetBytes = 6;

void append_offset(std::vector<uint8_t>& out, const MultiVecStorage::Offset& o) {
  util::write_u32(out, o.first_token);
  util::write_u16(out, o.token_count);
}

}  // namespace

// Needed after entries are renumbered as a whole. add and align_to extend offset_bytes_ by just
// their new entries, so they don't need this pass.
void MultiVecStorage::rewrite_offset_bytes() {
  offset_bytes_.clear();
  offset_bytes_.reserve(offsets_.size() * kOffsetBytes);
  for (const Offset& o : offsets_) append_offset(offset_bytes_, o);
}

// Both stored totals are those before the add, since the next entry needs only its own first token
// to fit in 32 bits. The dim_ test keeps the division from running with zero.
util::Result<void> MultiVecStorage::check_add(std::size_t token_count) const {
  if (offsets_.size() > kMaxU32) {
    return std::unexpected(util::Error::internal("Multi-vector slot overflow (>4B docs)"));
  }
  if (dim_ != 0 && vectors_.size() / dim_ > kMaxU32) {
    return std::unexpected(util::Error::internal("Multi-vector offset overflow"));
  }
  // 65535 tokens pass and 65536 are refused.
  if (token_count > kU16Max) {
    return std::unexpected(
        util::Error::invalid_argument("Token count overflow (>65K tokens per doc)"));
  }
  return {};
}

// Checks come before the first write, so a refused add leaves the floats, the entries and their
// byte form as they were. A limit is reported as an error, while a token of the wrong length
// breaks an invariant.
util::Result<uint64_t> MultiVecStorage::add(std::span<const TokenView> tokens) {
  VX_RETURN_IF_ERROR(check_add(tokens.size()));
  for (const TokenView& t : tokens) {
    VX_INVARIANT(t.size() == dim_,
                 fmt::format("token of {} floats, storage dim {}", t.size(), dim_));
  }
  // The count of tokens already stored, taken before the floats are appended: with dim 2 and 4
  // floats stored, the new entry starts at token 2.
  const uint64_t first = dim_ == 0 ? 0 : vectors_.size() / dim_;
  // Geometric growth: an exact reserve per document would copy the whole
  // token list on every insert.
  if (vectors_.capacity() < vectors_.size() + tokens.size() * dim_) {
    // With 8 floats in a full capacity of 8, adding 2 reserves 16 rather than 10.
    vectors_.reserve(std::max(vectors_.size() + tokens.size() * dim_, 2 * vectors_.capacity()));
  }
  for (const TokenView& t : tokens) vectors_.insert(vectors_.end(), t.begin(), t.end());
  // An empty token list still gets its entry, because the entry's index is the record slot.
  offsets_.push_back(
      Offset{static_cast<uint32_t>(first), static_cast<uint16_t>(tokens.size())});
  append_offset(offset_bytes_, offsets_.back());
  return offsets_.size() - 1;
}

util::Result<void> MultiVecStorage::align_to(uint64_t slot_count) {
  // An equal count passes and changes nothing, since both resizes below then keep their size.
  if (offsets_.size() > slot_count) {
    return std::unexpected(util::Error::internal(fmt::format(
        "Internal error: slot mismatch RecordStore={} MultiVecStorage={}. This indicates a bug "
        "- please report it.",
        slot_count, offsets_.size())));
  }
  offset_bytes_.resize(slot_count * kOffsetBytes, 0);  // (0, 0) entries are zero bytes
  offsets_.resize(slot_count, Offset{});
  return {};
}

// The two empty outcomes differ: a count of zero is a valid entry with no floats, whatever its
// first token, while nullopt marks an entry that cannot be read.
std::optional<std::span<const float>> MultiVecStorage::entry_floats(const Offset& entry) const {
  if (entry.token_count == 0) return std::span<const float>();
  if (dim_ == 0) return std::nullopt;
  // In tokens, so that nothing here can overflow.
  const uint64_t stored_tokens = vectors_.size() / dim_;
  // Widened to 64 bits before adding: 0xffffffff + 0xffff would wrap to 65534 in 32 bits and could
  // pass the test.
  if (uint64_t{entry.first_token} + entry.token_count > stored_tokens) return std::nullopt;
  return std::span<const float>(vectors_).subspan(entry.first_token * dim_,
                                                  entry.token_count * dim_);
}

std::optional<std::vector<TokenView>> MultiVecStorage::get_tokens(uint32_t slot) const {
  if (slot >= offsets_.size()) return std::nullopt;
  std::vector<TokenView> tokens;
  auto floats = entry_floats(offsets_[slot]);
  if (!floats) return tokens;
  tokens.reserve(offsets_[slot].token_count);
  for (std::size_t t = 0; t < offsets_[slot].token_count; ++t) {
    tokens.push_back(floats->subspan(t * dim_, dim_));
  }
  return tokens;
}

void MultiVecStorage::compact(const std::unordered_map<uint32_t, uint32_t>& remap) {
  // Without this return, largest would stay 0 and the result would hold one empty entry instead of
  // none.
  if (remap.empty()) {
    vectors_.clear();
    offsets_.clear();
    offset_bytes_.clear();
    return;
  }
  // Taken over the whole remap, including old slots beyond the entries, so those new slots exist
  // too and stay (0, 0).
  uint32_t largest = 0;
  for (const auto& [old_slot, new_slot] : remap) largest = std::max(largest, new_slot);
  // (new slot, old entry) for every kept slot that has an entry.
  std::vector<std::pair<uint32_t, Offset>> kept;
  kept.reserve(std::min(remap.size(), offsets_.size()));
  for (const auto& [old_slot, new_slot] : remap) {
    if (old_slot < offsets_.size()) kept.emplace_back(new_slot, offsets_[old_slot]);
  }
  // An unordered_map has no defined order; sorting makes the packed floats follow the new slots.
  std::sort(kept.begin(), kept.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t total = 0;
  for (const auto& [new_slot, entry] : kept) {
    if (auto f = entry_floats(entry)) total += f->size();
  }
  std::vector<float> vectors;
  vectors.reserve(total);
  std::vector<Offset> offsets(std::size_t{largest} + 1);
  for (const auto& [new_slot, entry] : kept) {
    auto floats = entry_floats(entry);
    const uint64_t first = dim_ == 0 ? 0 : vectors.size() / dim_;
    if (!floats) {
      // Damaged entry: its tokens were never readable; keep it empty.
      offsets[new_slot] = Offset{static_cast<uint32_t>(first), 0};
      continue;
    }
    vectors.insert(vectors.end(), floats->begin(), floats->end());
    offsets[new_slot] = Offset{static_cast<uint32_t>(first), entry.token_count};
  }
  // entry_floats reads vectors_, so the old lists must stay in place until the last entry is
  // copied.
  vectors_ = std::move(vectors);
  offsets_ = std::move(offsets);
  rewrite_offset_bytes();
}

std::vector<uint8_t> MultiVecStorage::vectors_to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(vectors_.size() * 4);
  for (float v : vectors_) util::write_f32(out, v);
  return out;
}

std::vector<uint8_t> MultiVecStorage::offsets_to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(offsets_.size() * kOffsetBytes);
  for (const Offset& o : offsets_) append_offset(out, o);
  return out;
}

std::span<const uint8_t> MultiVecStorage::vector_bytes() const {
  // The byte form is the floats' little-endian bytes, which is how this machine holds them.
  static_assert(std::endian::native == std::endian::little);
  return {reinterpret_cast<const uint8_t*>(vectors_.data()), vectors_.size() * sizeof(float)};
}

util::Result<MultiVecStorage> MultiVecStorage::from_bytes(std::span<const uint8_t> vectors,
                                                          std::span<const uint8_t> offsets,
                                                          uint64_t dim) {
  if (vectors.size() % 4 != 0) {
    return std::unexpected(util::Error::corruption("Vector bytes not aligned to f32"));
  }
  if (offsets.size() % kOffsetBytes != 0) {
    return std::unexpected(util::Error::corruption("Offset bytes not aligned to (u32, u16)"));
  }
  const std::size_t float_count = vectors.size() / 4;
  // dim is tested for zero before the modulo. No floats at all are accepted with any dimension.
  if (float_count != 0 && (dim == 0 || float_count % dim != 0)) {
    return std::unexpected(util::Error::corruption(
        fmt::format("Vector count {} not divisible by dimension {}", float_count, dim)));
  }
  MultiVecStorage storage(dim);
  storage.vectors_.resize(float_count);
  std::size_t pos = 0;
  // The length checks above guarantee that each read here and in the loop below finds its bytes,
  // so the results are dereferenced untested.
  for (float& v : storage.vectors_) v = *util::read_f32(vectors, pos);
  storage.offsets_.resize(offsets.size() / kOffsetBytes);
  pos = 0;
  // Entries are not compared with the float count here; entry_floats does that on each read, so an
  // overrunning entry loads and reads as empty.
  for (Offset& o : storage.offsets_) {
    o.first_token = *util::read_u32(offsets, pos);
    o.token_count = *util::read_u16(offsets, pos);
  }
  storage.offset_bytes_.assign(offsets.begin(), offsets.end());
  return storage;
}

}  // namespace vorbix
