// ReadOnlyBitSet: a bit set over the shared bytes of a delete file (u32 max_value, then the
// u64 words), checked when opened. It lives with the engine error because its refusals are
// DataCorruption. Immutable; safe to share between threads.
// Byte layout: doc/text-engine-files.md.
#pragma once

#include <cstdint>
#include <vector>

#include "quarnel/common/owned_bytes.h"
#include "quarnel/src/core/quarnel_error.h"

namespace quarnel {

class ReadOnlyBitSet {
 public:
  // Refuses (DataCorruption) data shorter than 4 bytes, a word area that is not a multiple of
  // 8 bytes, and a word count other than ceil(max_value / 64).
  [[nodiscard]] static Result<ReadOnlyBitSet> open(OwnedBytes data);

  std::uint32_t max_value() const { return max_value_; }
  // Bits at or above max_value are never members.
  bool contains(std::uint32_t doc) const;
  std::uint64_t len() const;
  // The members in increasing order.
  std::vector<std::uint32_t> iter() const;
  const OwnedBytes& words() const { return data_; }

 private:
  ReadOnlyBitSet(OwnedBytes data, std::uint32_t max_value)
      : data_(std::move(data)), max_value_(max_value) {}
  std::uint64_t word(std::size_t index) const;

  OwnedBytes data_;
  std::uint32_t max_value_;
};

}  // namespace quarnel
