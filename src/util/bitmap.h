// Bitmap: an owning RAII wrapper over a CRoaring bitmap of 32-bit values, with
// the portable serialisation and a validating deserialiser for untrusted bytes.
// Not thread-safe for writes; concurrent const use of one bitmap is safe
// (copy-on-write is never enabled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <vector>

#include "src/util/coding.h"

typedef struct roaring_bitmap_s roaring_bitmap_t;

namespace vorbix::util {

class Bitmap {
 public:
  Bitmap() noexcept = default;
  Bitmap(std::initializer_list<uint32_t> values);
  explicit Bitmap(std::span<const uint32_t> values);
  ~Bitmap();

  Bitmap(const Bitmap& other);
  Bitmap& operator=(const Bitmap& other);
  Bitmap(Bitmap&& other) noexcept;
  Bitmap& operator=(Bitmap&& other) noexcept;

  // Every value in [begin, end).
  static Bitmap from_range(uint64_t begin, uint64_t end);
  // The given values, in any order and with repeats: sorted through a dense
  // bit array when they are many for their range, so that the cost follows
  // the values rather than a sort of them.
  static Bitmap of_unsorted(std::span<const uint32_t> values);

  void add(uint32_t value);
  // Returns true when the value was not present before.
  bool add_checked(uint32_t value);
  void add_many(std::span<const uint32_t> values);
  // Adds every value in [begin, end); end is at most 2^32.
  void add_range(uint64_t begin, uint64_t end);
  void remove(uint32_t value);
  // Returns true when the value was present.
  bool remove_checked(uint32_t value);
  void clear();

  bool contains(uint32_t value) const;
  uint64_t cardinality() const;
  bool empty() const;
  // Smallest / largest value; the bitmap must not be empty.
  uint32_t minimum() const;
  uint32_t maximum() const;

  // In-place set operations.
  Bitmap& operator&=(const Bitmap& other);
  Bitmap& operator|=(const Bitmap& other);
  Bitmap& operator-=(const Bitmap& other);  // and-not

  friend Bitmap operator&(const Bitmap& a, const Bitmap& b);
  friend Bitmap operator|(const Bitmap& a, const Bitmap& b);
  friend Bitmap operator-(const Bitmap& a, const Bitmap& b);  // and-not

  uint64_t and_cardinality(const Bitmap& other) const;
  bool intersects(const Bitmap& other) const;

  // The union of all given bitmaps in one pass; empty for an empty list.
  static Bitmap or_many(std::span<const Bitmap* const> bitmaps);
  static Bitmap or_many(std::span<const Bitmap> bitmaps);

  bool operator==(const Bitmap& other) const;

  // Ascending iteration. An iterator is invalidated by any change to its
  // bitmap.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint32_t*;
    using reference = uint32_t;

    Iterator() = default;
    uint32_t operator*() const;
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b);

   private:
    friend class Bitmap;
    explicit Iterator(const roaring_bitmap_t* bitmap);

    // Holds CRoaring's iterator state (a plain, trivially copyable struct),
    // kept opaque so that CRoaring's headers stay out of every includer.
    alignas(8) unsigned char state_[64] = {};
    bool at_end_ = true;
  };

  Iterator begin() const { return Iterator(view()); }
  Iterator end() const { return Iterator(); }

  // Calls f(value) for every value in ascending order.
  template <typename F>
  void for_each(F&& f) const {
    for (uint32_t v : *this) f(v);
  }
  std::vector<uint32_t> to_vector() const;

  // Converts long runs into run containers. Never done implicitly: the
  // serialised bytes depend on it.
  bool run_optimize();

  // Portable Roaring serialisation (the empty bitmap is 3A 30 00 00 00 00 00 00).
  std::size_t serialized_size() const;
  std::vector<uint8_t> serialize() const;
  // Appends the serialisation to `out`.
  void serialize_into(std::vector<uint8_t>& out) const;

  // Reads one portable bitmap from the start of `bytes`, never reading past
  // them. The bytes are checked in full before CRoaring decodes them; any
  // fault is a CodingError. Bytes after the bitmap are not examined.
  struct Decoded;
  [[nodiscard]] static CodingResult<Bitmap> deserialize(std::span<const uint8_t> bytes);
  // As deserialize, and also reports how many bytes the bitmap occupied.
  [[nodiscard]] static CodingResult<Decoded> deserialize_prefix(std::span<const uint8_t> bytes);
  // Checks the bytes without building a bitmap; returns the size on success.
  [[nodiscard]] static CodingResult<std::size_t> validate_portable(std::span<const uint8_t> bytes);

  // The CRoaring bitmap, for operations this class does not wrap. The const
  // form may be a shared empty bitmap that must not be modified.
  const roaring_bitmap_t* raw() const { return view(); }
  roaring_bitmap_t* raw() { return mut(); }

 private:
  explicit Bitmap(roaring_bitmap_t* adopted) noexcept : bitmap_(adopted) {}
  const roaring_bitmap_t* view() const;
  roaring_bitmap_t* mut();

  // Null means empty: a default-constructed or moved-from bitmap allocates
  // nothing until its first change.
  roaring_bitmap_t* bitmap_ = nullptr;
};

struct Bitmap::Decoded {
  Bitmap bitmap;
  std::size_t size = 0;  // bytes the serialisation occupied
};

}  // namespace vorbix::util
