// BmpBitmap: one bit per code point of the Basic Multilingual Plane in two levels: each
// 256-code-point block points to a 256-bit row, and equal rows are stored once, so the usual
// property (few scattered ranges) costs some kilobytes. Immutable once built; safe for
// concurrent readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace quarnel {

class BmpBitmap {
 public:
  // Bit c is `predicate(c)`, for every c below 0x10000.
  template <typename Predicate>
  static BmpBitmap build(Predicate&& predicate) {
    BmpBitmap bitmap;
    std::map<Row, std::uint8_t> row_ids;
    for (std::size_t block = 0; block < kBlocks; ++block) {
      Row row{};
      for (char32_t low = 0; low < 256; ++low) {
        if (predicate(static_cast<char32_t>(block << 8 | low))) {
          row[low >> 6] |= std::uint64_t{1} << (low & 63);
        }
      }
      auto [it, inserted] =
          row_ids.try_emplace(row, static_cast<std::uint8_t>(bitmap.rows_.size()));
      if (inserted) bitmap.rows_.push_back(row);
      bitmap.row_of_block_[block] = it->second;
    }
    return bitmap;
  }

  // c must be below 0x10000.
  bool contains(char32_t c) const {
    const Row& row = rows_[row_of_block_[c >> 8]];
    return (row[(c & 0xFF) >> 6] >> (c & 63)) & 1;
  }

 private:
  using Row = std::array<std::uint64_t, 4>;
  static constexpr std::size_t kBlocks = 256;

  // At most 256 distinct rows, one per block.
  std::array<std::uint8_t, kBlocks> row_of_block_{};
  std::vector<Row> rows_;
};

}  // namespace quarnel
