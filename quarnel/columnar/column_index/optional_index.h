// OptionalIndex: a set of row ids over a universe of num_docs rows, in blocks of 65,536 rows:
// a block with fewer than 5,120 present rows lists them as u16 values (sparse), a fuller one is
// 1,024 mini-blocks of a 64-bit set and a running rank (dense). It answers rank, select and
// membership; the select cursor converts increasing ranks to rows moving forward only.
// serialize_optional_index writes one from increasing row ids. The index is immutable and
// shared between threads; cursors and iterators belong to one thread.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarnel/columnar/column_values/column_values.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/common/write.h"

namespace quarnel::columnar {

inline constexpr std::uint32_t kBlockRows = 65536;
inline constexpr std::uint32_t kDenseBlockThreshold = 5120;
inline constexpr std::uint32_t kMiniBlocks = 1024;
inline constexpr std::uint32_t kMiniBlockBytes = 10;
inline constexpr std::uint32_t kDenseBlockBytes = kMiniBlocks * kMiniBlockBytes;

enum class BlockVariant : std::uint8_t { kDense = 0, kSparse = 1 };

struct BlockMeta {
  BlockVariant block_variant = BlockVariant::kSparse;
  // Present rows of a sparse block.
  std::uint16_t num_vals = 0;
  std::uint32_t non_null_rows_before_block = 0;
  std::uint32_t start_byte_offset = 0;
};

// The writer-side description: the present rows (strictly increasing, below num_rows).
struct SerializableOptionalIndex {
  std::shared_ptr<const Iterable<std::uint32_t>> non_null_row_ids;
  std::uint32_t num_rows = 0;
};

class OptionalIndexSelectCursor;
class OptionalIndexDocIter;

class OptionalIndex {
 public:
  OptionalIndex() : block_metas_(std::make_shared<const std::vector<BlockMeta>>()) {}

  // The bytes of the index (after the cardinality byte). A cut VInt fails as its reader does;
  // a meta area beyond the bytes, block ids out of order or past the universe, block extents
  // that do not tile the block data, and blocks whose content contradicts their counts or
  // lies past num_rows are refused as invalid data.
  [[nodiscard]] static io::Result<OptionalIndex> open(OwnedBytes bytes);
  // An index over the given rows, built in memory (tests and small sets).
  static OptionalIndex for_test(std::uint32_t num_rows, const std::vector<std::uint32_t>& rows);

  std::uint32_t num_docs() const { return num_docs_; }
  std::uint32_t num_non_nulls() const { return num_non_null_docs_; }

  // Present rows below `row`; num_non_nulls() for row >= num_docs().
  std::uint32_t rank(std::uint32_t row) const;
  std::optional<std::uint32_t> rank_if_exists(std::uint32_t row) const;
  // False for rows outside the blocks.
  bool contains(std::uint32_t row) const;
  // The present row of rank `rank` (< num_non_nulls()).
  std::uint32_t select(std::uint32_t rank) const;
  OptionalIndexSelectCursor select_cursor() const;
  // The present rows in increasing order.
  OptionalIndexDocIter iter_docs() const;

  const std::vector<BlockMeta>& block_metas() const { return *block_metas_; }

 private:
  friend class OptionalIndexSelectCursor;

  // In-block rank of in-block row x (present rows below it) and whether x is present.
  std::pair<std::uint32_t, bool> rank_in_block(const BlockMeta& meta, std::uint32_t x) const;
  std::uint32_t select_in_block(const BlockMeta& meta, std::uint32_t rank_in_block) const;
  std::uint16_t sparse_value(const BlockMeta& meta, std::uint32_t i) const;
  std::uint64_t mini_block_bits(const BlockMeta& meta, std::uint32_t m) const;
  std::uint16_t mini_block_rank(const BlockMeta& meta, std::uint32_t m) const;
  // The block holding rank `rank`, searched from `first`.
  std::uint32_t find_block(std::uint32_t rank, std::uint32_t first) const;

  OwnedBytes block_data_;
  std::shared_ptr<const std::vector<BlockMeta>> block_metas_;
  std::uint32_t num_docs_ = 0;
  std::uint32_t num_non_null_docs_ = 0;
};

class OptionalIndexSelectCursor {
 public:
  explicit OptionalIndexSelectCursor(const OptionalIndex* index) : index_(index) {}
  // The row of `rank`; ranks given to one cursor must not decrease.
  std::uint32_t select(std::uint32_t rank);

 private:
  void search_and_load_block(std::uint32_t rank);

  const OptionalIndex* index_;
  std::uint32_t current_block_id_ = 0;
  std::uint32_t current_block_end_rank_ = 0;
  std::uint32_t block_doc_idx_start_ = 0;
  std::uint32_t num_null_rows_before_block_ = 0;
  // The mini-block of a dense block the last select stopped at.
  std::uint32_t mini_block_ = 0;
};

class OptionalIndexDocIter {
 public:
  explicit OptionalIndexDocIter(const OptionalIndex* index)
      : cursor_(index), end_(index->num_non_nulls()) {}
  std::optional<std::uint32_t> next() {
    if (rank_ >= end_) return std::nullopt;
    return cursor_.select(rank_++);
  }

 private:
  OptionalIndexSelectCursor cursor_;
  std::uint32_t rank_ = 0;
  std::uint32_t end_;
};

// Writes the index (without the cardinality byte) and returns its byte count. Rows must be
// strictly increasing and below num_rows (InvariantViolation otherwise).
[[nodiscard]] io::Result<std::uint32_t> serialize_optional_index(
    const SerializableOptionalIndex& index, Write& writer);

}  // namespace quarnel::columnar
