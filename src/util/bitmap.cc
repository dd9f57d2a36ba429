// Bitmap over CRoaring, and the checks that portable bytes pass before CRoaring
// decodes them (its own safe decoder checks only bounds). Not thread-safe for
// writes; const use is safe from several threads.
#include "src/util/bitmap.h"

#include <fmt/format.h>
#include <roaring/roaring.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "src/util/error.h"

namespace vorbix::util {
namespace {

// Bitmap::Iterator treats its raw state_ bytes as this CRoaring struct, so a struct that outgrows
// these limits has to stop the build.
static_assert(sizeof(roaring_uint32_iterator_t) <= 64 && alignof(roaring_uint32_iterator_t) <= 8);
// Copying the raw bytes of an iterator is then a valid copy of its position.
static_assert(std::is_trivially_copyable_v<roaring_uint32_iterator_t>);

// CRoaring reports a failed allocation by returning null; this turns it into an exception, so
// callers can use the result directly.
roaring_bitmap_t* checked(roaring_bitmap_t* r) {
  if (r == nullptr) throw std::bad_alloc();
  return r;
}

// Shared by every empty Bitmap for reading; never modified.
const roaring_bitmap_t* empty_bitmap() {
  // Created on first use, which the language makes thread-safe, and never freed, so it stays valid
  // during static destruction.
  static const roaring_bitmap_t* const empty = checked(roaring_bitmap_create());
  return empty;
}

constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
// A container is keyed by the high 16 bits of its values, so there are at most 2^16 of them.
constexpr uint64_t kMaxContainers = 65536;
// 4096 two-byte values take 8192 bytes, as much as a bitmap container; above that the bitmap is
// smaller.
constexpr uint32_t kMaxArrayValues = 4096;
constexpr std::size_t kBitmapContainerBytes = 8192;
// A run-cookie bitmap with fewer containers than this has no offset header.
constexpr uint64_t kNoOffsetThreshold = 4;

CodingError invalid(std::string detail) { return CodingError("Invalid Roaring bitmap: " + detail); }

// Wraps a shortfall of the byte readers as a truncation of the bitmap.
CodingError truncated(const CodingError& e) { return invalid("truncated: " + e.message()); }

// memcpy because p may have any alignment within the serialized bytes.
uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Evaluates expr once and either returns its error from the enclosing function or assigns the
// value to lhs, which may be a declaration. It expands to several statements, so it cannot be the
// body of an unbraced if.
#define VX_BITMAP_READ(lhs, expr)                                                 \
  auto VX_CONCAT(bitmap_read_, __LINE__) = (expr);                                \
  if (!VX_CONCAT(bitmap_read_, __LINE__)) [[unlikely]]                            \
    return std::unexpected(truncated(VX_CONCAT(bitmap_read_, __LINE__).error())); \
  lhs = *VX_CONCAT(bitmap_read_, __LINE__)

// Walks the bytes once in format order: cookie, run flags, key and cardinality header, offsets,
// then the containers. It returns how many bytes the bitmap takes; what follows them is not looked
// at.
CodingResult<std::size_t> Bitmap::validate_portable(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  VX_BITMAP_READ(const uint32_t cookie, r.read_u32());

  uint64_t count = 0;
  bool has_runs = false;
  std::span<const uint8_t> run_flags;
  if (cookie == kCookieNoRuns) {
    VX_BITMAP_READ(count, r.read_u32());
    if (count > kMaxContainers) {
      return std::unexpected(
          invalid(fmt::format("{} containers (at most {})", count, kMaxContainers)));
    }
  } else if ((cookie & 0xFFFF) == kCookieRuns) {
    // The high half stores the count minus one, so this form has at least one container. Cookie
    // 0x0002303B has 0x303B = 12347 in its low half and means 2 + 1 = 3 containers.
    count = (cookie >> 16) + 1;
    has_runs = true;
    // One bit per container, rounded up to whole bytes: 3 containers need 1 byte, 9 need 2.
    VX_BITMAP_READ(run_flags, r.read_bytes((count + 7) / 8));
  } else {
    return std::unexpected(invalid(fmt::format("unknown cookie {}", cookie)));
  }

  // count <= 65536, so these products cannot overflow.
  VX_BITMAP_READ(const auto header, r.read_bytes(count * 4));
  std::span<const uint8_t> offsets;
  // With a run cookie, 3 containers have no offsets and 4 do. When they are absent the span stays
  // empty, which turns off the offset check in the loop.
  if (!has_runs || count >= kNoOffsetThreshold) {
    VX_BITMAP_READ(offsets, r.read_bytes(count * 4));
  }

  for (uint64_t i = 0; i < count; ++i) {
    const uint16_t key = load_u16(&header[i * 4]);
    // Stored minus one, so 0 to 65535 means 1 to 65536 values and a container can never be
    // declared empty.
    const uint32_t cardinality = uint32_t{load_u16(&header[i * 4 + 2])} + 1;
    // The strict comparison refuses duplicate keys as well as descending ones.
    if (i > 0 && key <= load_u16(&header[(i - 1) * 4])) {
      return std::unexpected(
          invalid(fmt::format("container keys out of order at container {}", i)));
    }
    if (!offsets.empty()) {
      const uint32_t offset = load_u32(&offsets[i * 4]);
      // Containers are read back to back, so the reader's position is where this one begins.
      // Requiring equality rules out gaps, overlaps and offsets pointing elsewhere.
      if (offset != r.position()) {
        return std::unexpected(invalid(fmt::format(
            "container {} offset {} does not match its position {}", i, offset, r.position())));
      }
    }
    // Flags are read from the lowest bit up: container 10 is bit 2 of byte 1.
    const bool is_run = has_runs && ((run_flags[i / 8] >> (i % 8)) & 1) != 0;
    if (is_run) {
      VX_BITMAP_READ(const uint16_t n_runs, r.read_u16());
      if (n_runs == 0) {
        return std::unexpected(invalid(fmt::format("run container {} has no runs", i)));
      }
      VX_BITMAP_READ(const auto runs, r.read_bytes(std::size_t{n_runs} * 4));
      uint32_t values = 0;
      // Signed and starting at -1, so that a first run may begin at 0. Ends are inclusive: after a
      // run 0-4, a start of 5 is accepted and a start of 4 is refused.
      int64_t previous_end = -1;
      for (std::size_t k = 0; k < n_runs; ++k) {
        const uint32_t start = load_u16(&runs[k * 4]);
        // The second field is the run's length minus one: start 10 with 4 covers 10 to 14, five
        // values. The sum is taken in 32 bits, so it cannot wrap before the check against 0xFFFF.
        const uint32_t end = start + load_u16(&runs[k * 4 + 2]);
        if (end > 0xFFFF) {
          return std::unexpected(invalid(fmt::format("run container {} goes past 16 bits", i)));
        }
        if (static_cast<int64_t>(start) <= previous_end) {
          return std::unexpected(
              invalid(fmt::format("run container {} has unordered or overlapping runs", i)));
        }
        previous_end = end;
        values += end - start + 1;
      }
      if (values != cardinality) {
        return std::unexpected(invalid(fmt::format(
            "run container {} holds {} values, its header says {}", i, values, cardinality)));
      }
    } else if (cardinality > kMaxArrayValues) {
      // The format has no flag to tell arrays from bitmaps; the cardinality decides. 4096 values
      // are an array, 4097 a bitmap.
      VX_BITMAP_READ(const auto words, r.read_bytes(kBitmapContainerBytes));
      uint32_t values = 0;
      for (std::size_t w = 0; w < kBitmapContainerBytes; w += 8) {
        uint64_t word;
        std::memcpy(&word, &words[w], 8);
        values += static_cast<uint32_t>(std::popcount(word));
      }
      if (values != cardinality) {
        return std::unexpected(invalid(fmt::format(
            "bitmap container {} holds {} values, its header says {}", i, values, cardinality)));
      }
    } else {
      VX_BITMAP_READ(const auto array, r.read_bytes(std::size_t{cardinality} * 2));
      // Starts at the second value, as each is compared with the one before; a single value passes
      // without a comparison.
      for (std::size_t k = 1; k < cardinality; ++k) {
        if (load_u16(&array[k * 2]) <= load_u16(&array[(k - 1) * 2])) {
          return std::unexpected(
              invalid(fmt::format("array container {} is not strictly increasing", i)));
        }
      }
    }
  }
  return r.position();
}

#undef VX_BITMAP_READ

CodingResult<Bitmap::Decoded> Bitmap::deserialize_prefix(std::span<const uint8_t> bytes) {
  VX_ASSIGN_OR_RETURN(const std::size_t size, validate_portable(bytes));
  // The decoder is given only the validated extent, not the full length of the input.
  const char* data = reinterpret_cast<const char*>(bytes.data());
  // CRoaring must agree on the extent it is about to decode.
  if (roaring_bitmap_portable_deserialize_size(data, size) != size) {
    return std::unexpected(invalid("the decoder disagrees on its size"));
  }
  roaring_bitmap_t* decoded = roaring_bitmap_portable_deserialize_safe(data, size);
  if (decoded == nullptr) return std::unexpected(invalid("the decoder refused the bytes"));
  // The Bitmap takes ownership of the decoded pointer and frees it in its destructor. The size
  // lets a caller continue reading after the bitmap.
  return Decoded{Bitmap(decoded), size};
}

// Drops the size, so bytes after the bitmap are accepted without notice; a caller that cares about
// them needs deserialize_prefix.
CodingResult<Bitmap> Bitmap::deserialize(std::span<const uint8_t> bytes) {
  VX_ASSIGN_OR_RETURN(Decoded decoded, deserialize_prefix(bytes));
  return std::move(decoded.bitmap);
}

Bitmap::Bitmap(std::initializer_list<uint32_t> values)
    : Bitmap(std::span<const uint32_t>(values.begin(), values.size())) {}

Bitmap::Bitmap(std::span<const uint32_t> values) { add_many(values); }

Bitmap::~Bitmap() {
  if (bitmap_ != nullptr) roaring_bitmap_free(bitmap_);
}

// A null bitmap_ stands for an empty set, so copying one allocates nothing.
Bitmap::Bitmap(const Bitmap& other)
    : bitmap_(other.bitmap_ ? checked(roaring_bitmap_copy(other.bitmap_)) : nullptr) {}

Bitmap& Bitmap::operator=(const Bitmap& other) {
  if (this != &other) {
    // Copied before anything is changed: if the allocation throws, this bitmap keeps its contents.
    // After the swap, the temporary frees the old ones.
    Bitmap copy(other);
    std::swap(bitmap_, copy.bitmap_);
  }
  return *this;
}

// The source is left null, which is a valid empty bitmap that can be used again.
Bitmap::Bitmap(Bitmap&& other) noexcept : bitmap_(std::exchange(other.bitmap_, nullptr)) {}

Bitmap& Bitmap::operator=(Bitmap&& other) noexcept {
  if (this != &other) {
    if (bitmap_ != nullptr) roaring_bitmap_free(bitmap_);
    bitmap_ = std::exchange(other.bitmap_, nullptr);
  }
  return *this;
}

// Reads go through here so that a null bitmap_ behaves as empty. The result may be the shared
// empty bitmap, so changes must go through mut().
const roaring_bitmap_t* Bitmap::view() const {
  return bitmap_ != nullptr ? bitmap_ : empty_bitmap();
}

roaring_bitmap_t* Bitmap::mut() {
  if (bitmap_ == nullptr) bitmap_ = checked(roaring_bitmap_create());
  return bitmap_;
}

Bitmap Bitmap::from_range(uint64_t begin, uint64_t end) {
  Bitmap b;
  b.add_range(begin, end);
  return b;
}

// Gives add_many ascending values, by sorting when there are few or they are widely spread, and
// otherwise by marking them in a plain bit array and reading that back in order. Duplicates are
// harmless on both paths.
Bitmap Bitmap::of_unsorted(std::span<const uint32_t> values) {
  Bitmap b;
  if (values.empty()) return b;
  uint32_t top = 0;
  for (uint32_t v : values) top = std::max(top, v);
  const uint64_t words = uint64_t{top} / 64 + 1;
  // The bit array may use at most 8 words per value. For 1000 values the limit is 8000 words: a
  // top of 100000 needs 1563 and uses the array, a top of 1000000 needs 15626 and is sorted.
  if (values.size() < 64 || words > 8 * values.size()) {
    std::vector<uint32_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    b.add_many(sorted);
    return b;
  }
  std::vector<uint64_t> bits(words, 0);
  for (uint32_t v : values) bits[v >> 6] |= uint64_t{1} << (v & 63);
  // Ascending runs of values, handed over a block at a time.
  std::vector<uint32_t> block;
  block.reserve(4096);
  for (uint64_t w = 0; w < words; ++w) {
    // word & (word - 1) clears the lowest set bit, so bits come out in ascending order: 0b1010
    // yields 1, then 3.
    for (uint64_t word = bits[w]; word != 0; word &= word - 1) {
      const auto bit = static_cast<uint64_t>(std::countr_zero(word));
      block.push_back(static_cast<uint32_t>(w * 64 + bit));
    }
    // Checked after each whole word, which adds at most 64 values, so the block never exceeds 3999
    // + 64 = 4063 and stays within its reserve.
    if (block.size() >= 4000) {
      b.add_many(block);
      block.clear();
    }
  }
  b.add_many(block);
  return b;
}

void Bitmap::add(uint32_t value) { roaring_bitmap_add(mut(), value); }
bool Bitmap::add_checked(uint32_t value) { return roaring_bitmap_add_checked(mut(), value); }

void Bitmap::add_many(std::span<const uint32_t> values) {
  // Returning before mut() keeps an empty bitmap unallocated.
  if (values.empty()) return;
  roaring_bitmap_add_many(mut(), values.size(), values.data());
}

void Bitmap::add_range(uint64_t begin, uint64_t end) {
  // The end is exclusive, so 2^32 itself must be allowed for a range to include the largest 32-bit
  // value. The check also applies to empty ranges.
  VX_INVARIANT(end <= (uint64_t{1} << 32), "bitmap range end above 2^32");
  if (begin >= end) return;
  roaring_bitmap_add_range(mut(), begin, end);
}

void Bitmap::remove(uint32_t value) {
  if (bitmap_ != nullptr) roaring_bitmap_remove(bitmap_, value);
}

bool Bitmap::remove_checked(uint32_t value) {
  return bitmap_ != nullptr && roaring_bitmap_remove_checked(bitmap_, value);
}

void Bitmap::clear() {
  if (bitmap_ != nullptr) roaring_bitmap_clear(bitmap_);
}

bool Bitmap::contains(uint32_t value) const { return roaring_bitmap_contains(view(), value); }
uint64_t Bitmap::cardinality() const { return roaring_bitmap_get_cardinality(view()); }
bool Bitmap::empty() const { return roaring_bitmap_is_empty(view()); }

uint32_t Bitmap::minimum() const {
  // CRoaring answers UINT32_MAX here for an empty bitmap, and 0 for the maximum, which could pass
  // for real values.
  VX_INVARIANT(!empty(), "minimum of an empty bitmap");
  return roaring_bitmap_minimum(view());
}

uint32_t Bitmap::maximum() const {
  VX_INVARIANT(!empty(), "maximum of an empty bitmap");
  return roaring_bitmap_maximum(view());
}

Bitmap& Bitmap::operator&=(const Bitmap& other) {
  // A null left side is empty, and intersecting it leaves it empty, so there is nothing to do.
  if (bitmap_ != nullptr) roaring_bitmap_and_inplace(bitmap_, other.view());
  return *this;
}

Bitmap& Bitmap::operator|=(const Bitmap& other) {
  // Skipping an empty right side avoids allocating through mut() for no change.
  if (!other.empty()) roaring_bitmap_or_inplace(mut(), other.view());
  return *this;
}

Bitmap& Bitmap::operator-=(const Bitmap& other) {
  if (bitmap_ != nullptr) roaring_bitmap_andnot_inplace(bitmap_, other.view());
  return *this;
}

Bitmap operator&(const Bitmap& a, const Bitmap& b) {
  return Bitmap(checked(roaring_bitmap_and(a.view(), b.view())));
}

Bitmap operator|(const Bitmap& a, const Bitmap& b) {
  return Bitmap(checked(roaring_bitmap_or(a.view(), b.view())));
}

Bitmap operator-(const Bitmap& a, const Bitmap& b) {
  return Bitmap(checked(roaring_bitmap_andnot(a.view(), b.view())));
}

uint64_t Bitmap::and_cardinality(const Bitmap& other) const {
  return roaring_bitmap_and_cardinality(view(), other.view());
}

bool Bitmap::intersects(const Bitmap& other) const {
  return roaring_bitmap_intersect(view(), other.view());
}

// The pointers must not be null, as each is dereferenced; a bitmap without storage joins in as the
// shared empty one.
Bitmap Bitmap::or_many(std::span<const Bitmap* const> bitmaps) {
  if (bitmaps.empty()) return Bitmap();
  std::vector<const roaring_bitmap_t*> raw;
  raw.reserve(bitmaps.size());
  for (const Bitmap* b : bitmaps) raw.push_back(b->view());
  return Bitmap(checked(roaring_bitmap_or_many(raw.size(), raw.data())));
}

// Collects addresses only, so no bitmap is copied on the way to the other overload.
Bitmap Bitmap::or_many(std::span<const Bitmap> bitmaps) {
  std::vector<const Bitmap*> pointers;
  pointers.reserve(bitmaps.size());
  for (const Bitmap& b : bitmaps) pointers.push_back(&b);
  return or_many(std::span<const Bitmap* const>(pointers));
}

bool Bitmap::operator==(const Bitmap& other) const {
  return roaring_bitmap_equals(view(), other.view());
}

// Builds the CRoaring iterator in place inside state_. It refers to the bitmap's containers, so
// the bitmap must outlive it and not change during iteration.
Bitmap::Iterator::Iterator(const roaring_bitmap_t* bitmap) {
  auto* it = reinterpret_cast<roaring_uint32_iterator_t*>(state_);
  roaring_init_iterator(bitmap, it);
  at_end_ = !it->has_value;
}

uint32_t Bitmap::Iterator::operator*() const {
  return reinterpret_cast<const roaring_uint32_iterator_t*>(state_)->current_value;
}

Bitmap::Iterator& Bitmap::Iterator::operator++() {
  auto* it = reinterpret_cast<roaring_uint32_iterator_t*>(state_);
  at_end_ = !roaring_advance_uint32_iterator(it);
  return *this;
}

bool operator==(const Bitmap::Iterator& a, const Bitmap::Iterator& b) {
  // Finished iterators are equal to each other and unequal to unfinished ones. Two unfinished ones
  // compare by current value alone, so the comparison is meaningful only within one bitmap.
  if (a.at_end_ || b.at_end_) return a.at_end_ == b.at_end_;
  return *a == *b;
}

std::vector<uint32_t> Bitmap::to_vector() const {
  std::vector<uint32_t> out(cardinality());
  if (!out.empty()) roaring_bitmap_to_uint32_array(view(), out.data());
  return out;
}

bool Bitmap::run_optimize() { return bitmap_ != nullptr && roaring_bitmap_run_optimize(bitmap_); }

std::size_t Bitmap::serialized_size() const {
  return roaring_bitmap_portable_size_in_bytes(view());
}

// Appends after what out already holds. The write position is kept as an index because resize may
// move the buffer.
void Bitmap::serialize_into(std::vector<uint8_t>& out) const {
  const std::size_t size = serialized_size();
  const std::size_t at = out.size();
  out.resize(at + size);
  const std::size_t written =
      roaring_bitmap_portable_serialize(view(), reinterpret_cast<char*>(out.data() + at));
  VX_INVARIANT(written == size, "portable serialisation wrote an unexpected size");
}

std::vector<uint8_t> Bitmap::serialize() const {
  std::vector<uint8_t> out;
  serialize_into(out);
  return out;
}

}  // namespace vorbix::util
