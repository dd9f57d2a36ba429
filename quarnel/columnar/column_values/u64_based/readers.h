// The readers of u64 column values, one per codec, and load_u64_based_column_values, which
// opens stored values by their codec byte and presents them as values of a column type through
// the type's order-preserving map. Every loader checks the stored widths and lengths against
// the bytes, so no read leaves them. Readers are immutable, share the file's bytes and are
// shared between threads by reference count.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "quarnel/bitpacker/bit_unpacker.h"
#include "quarnel/columnar/column_values/column_values.h"
#include "quarnel/columnar/column_values/monotonic_mapping.h"
#include "quarnel/columnar/column_values/u64_based/codec.h"
#include "quarnel/columnar/column_values/u64_based/column_stats.h"
#include "quarnel/columnar/column_values/u64_based/line.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"

namespace quarnel::columnar {

inline constexpr const char* kFailedToReadCodecTypeText = "Failed to read codec type";

class BitpackedReader final : public ColumnValues<std::uint64_t> {
 public:
  // `data` follows the codec byte: the header, then the packed values.
  [[nodiscard]] static io::Result<std::shared_ptr<const BitpackedReader>> load(OwnedBytes data);

  std::uint64_t get_val(std::uint32_t idx) const override {
    return stats_.min_value + stats_.gcd * bit_unpacker_.get(idx, data_.as_slice());
  }
  // Moves the value range into the stored domain once and filters the rows in bulk.
  void get_row_ids_for_value_range(const RangeInclusive<std::uint64_t>& range, RowRange rows,
                                   std::vector<std::uint32_t>& hits) const override;
  std::uint64_t min_value() const override { return stats_.min_value; }
  std::uint64_t max_value() const override { return stats_.max_value; }
  std::uint32_t num_vals() const override { return stats_.num_rows; }

  const ColumnStats& stats() const { return stats_; }
  std::uint8_t bit_width() const { return bit_unpacker_.bit_width(); }

 private:
  BitpackedReader(OwnedBytes data, ColumnStats stats, bitpacker::BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), bit_unpacker_(unpacker) {}

  OwnedBytes data_;
  ColumnStats stats_;
  bitpacker::BitUnpacker bit_unpacker_;
};

class LinearReader final : public ColumnValues<std::uint64_t> {
 public:
  [[nodiscard]] static io::Result<std::shared_ptr<const LinearReader>> load(OwnedBytes data);

  std::uint64_t get_val(std::uint32_t idx) const override {
    return line_.eval(idx) + bit_unpacker_.get(idx, data_.as_slice());
  }
  std::uint64_t min_value() const override { return stats_.min_value; }
  std::uint64_t max_value() const override { return stats_.max_value; }
  std::uint32_t num_vals() const override { return stats_.num_rows; }

  const Line& line() const { return line_; }

 private:
  LinearReader(OwnedBytes data, ColumnStats stats, Line line, bitpacker::BitUnpacker unpacker)
      : data_(std::move(data)), stats_(stats), line_(line), bit_unpacker_(unpacker) {}

  OwnedBytes data_;
  ColumnStats stats_;
  Line line_;
  bitpacker::BitUnpacker bit_unpacker_;
};

namespace blockwise_linear {

struct Block {
  Line line;
  bitpacker::BitUnpacker bit_unpacker;
  // Where the block's residuals start in the residual stream.
  std::uint64_t data_start_offset = 0;
};

}  // namespace blockwise_linear

class BlockwiseLinearReader final : public ColumnValues<std::uint64_t> {
 public:
  [[nodiscard]] static io::Result<std::shared_ptr<const BlockwiseLinearReader>> load(
      OwnedBytes data);

  std::uint64_t get_val(std::uint32_t idx) const override {
    const blockwise_linear::Block& block = (*blocks_)[idx / kLineBlockLen];
    const std::uint32_t in_block = idx % kLineBlockLen;
    const std::uint64_t residual = block.bit_unpacker.get(
        in_block, data_.as_slice().subspan(static_cast<std::size_t>(block.data_start_offset)));
    return stats_.min_value + stats_.gcd * (block.line.eval(in_block) + residual);
  }
  std::uint64_t min_value() const override { return stats_.min_value; }
  std::uint64_t max_value() const override { return stats_.max_value; }
  std::uint32_t num_vals() const override { return stats_.num_rows; }

  const std::vector<blockwise_linear::Block>& blocks() const { return *blocks_; }

 private:
  BlockwiseLinearReader(OwnedBytes data, ColumnStats stats,
                        std::shared_ptr<const std::vector<blockwise_linear::Block>> blocks)
      : data_(std::move(data)), stats_(stats), blocks_(std::move(blocks)) {}

  OwnedBytes data_;
  ColumnStats stats_;
  std::shared_ptr<const std::vector<blockwise_linear::Block>> blocks_;
};

using U64Reader = std::variant<std::shared_ptr<const BitpackedReader>,
                               std::shared_ptr<const LinearReader>,
                               std::shared_ptr<const BlockwiseLinearReader>>;

// The reader of stored u64 values by their codec byte. No byte, or a byte of 3 or more, fails
// with "Failed to read codec type" (invalid data); a loader's error is returned unchanged.
[[nodiscard]] io::Result<U64Reader> load_u64_reader(OwnedBytes bytes);

// The stored values read as values of T (u64, u32, i64, f64, bool or DateTime).
template <typename T>
[[nodiscard]] io::Result<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(
    OwnedBytes bytes) {
  VX_ASSIGN_OR_RETURN(U64Reader reader, load_u64_reader(std::move(bytes)));
  return std::visit(
      [](auto&& concrete) -> std::shared_ptr<const ColumnValues<T>> {
        using Reader = typename std::decay_t<decltype(concrete)>::element_type;
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          return concrete;
        } else {
          return std::make_shared<const MonotonicMappingColumn<Reader, FromInternal<T>>>(concrete);
        }
      },
      reader);
}

}  // namespace quarnel::columnar
