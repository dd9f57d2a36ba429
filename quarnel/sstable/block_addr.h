// BlockAddr: where one sorted-string table block lies (its byte range, relative to the table's
// first byte) and the ordinal of its first key. Plain value; thread-safe.
#pragma once

#include <cstdint>

namespace quarnel::sstable {

struct BlockStartAddr {
  std::uint64_t first_ordinal = 0;
  std::uint64_t byte_range_start = 0;

  friend bool operator==(const BlockStartAddr&, const BlockStartAddr&) = default;
};

struct BlockAddr {
  std::uint64_t first_ordinal = 0;
  std::uint64_t byte_range_start = 0;
  std::uint64_t byte_range_end = 0;

  BlockStartAddr start() const { return {first_ordinal, byte_range_start}; }
  friend bool operator==(const BlockAddr&, const BlockAddr&) = default;
};

}  // namespace quarnel::sstable
