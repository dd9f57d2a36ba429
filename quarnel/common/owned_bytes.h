// OwnedBytes: a shared, immutable byte view (a span plus a reference-counted owner of the
// storage: a vector, a memory map, static bytes). Copies and sub-slices share the owner and
// never copy bytes. Immutable, so a value may be read from any thread; one value that is
// advanced or read from the front belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/common/io_error.h"

namespace quarnel {

// A half-open byte range [start, end).
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t len() const { return end > start ? end - start : 0; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class OwnedBytes {
 public:
  // Empty bytes with no owner.
  OwnedBytes() = default;
  // `data` must lie inside the storage that `owner` keeps alive.
  OwnedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> data)
      : owner_(std::move(owner)), data_(data) {}

  static OwnedBytes empty() { return {}; }
  // Takes over the vector; its bytes are not copied.
  static OwnedBytes from_vec(std::vector<std::uint8_t> bytes);
  // Bytes with static storage duration (no owner needed).
  static OwnedBytes from_static(std::span<const std::uint8_t> bytes) { return {nullptr, bytes}; }

  std::span<const std::uint8_t> as_slice() const { return data_; }
  const std::uint8_t* data() const { return data_.data(); }
  std::size_t len() const { return data_.size(); }
  bool is_empty() const { return data_.empty(); }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // The first n bytes and the rest, both sharing the owner. n > len throws InvariantViolation
  // "mid > len".
  std::pair<OwnedBytes, OwnedBytes> split(std::size_t n) const;
  // [start, end) of this view; a range outside it throws InvariantViolation.
  OwnedBytes slice(std::size_t start, std::size_t end) const;
  OwnedBytes read_bytes(ByteRange range) const { return slice(range.start, range.end); }
  // Drops the first n bytes; n > len throws InvariantViolation.
  void advance(std::size_t n);

  // Front reads that advance past what they take; too few bytes fail with the unexpected-end
  // error "failed to fill whole buffer" and leave the view unchanged.
  [[nodiscard]] io::Result<std::uint8_t> read_u8();
  [[nodiscard]] io::Result<std::uint32_t> read_u32();
  [[nodiscard]] io::Result<std::uint64_t> read_u64();
  // The next n bytes, sharing the owner.
  [[nodiscard]] io::Result<OwnedBytes> read_prefix(std::size_t n);

  // "OwnedBytes([1, 2, 3], len=3)": the first ten bytes and the length.
  std::string debug() const;

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> data_;
};

}  // namespace quarnel
