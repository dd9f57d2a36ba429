// PositionSerializer: writes the position gaps of a field's terms into the field's positions
// sub-file. Per term: the number of full blocks as a VInt, one bit width per block, the blocks
// of 128 gaps packed with BP128 as they are, then the last gaps as VInts
// (doc/quarnel-postings.md). Blocks run across documents but never across terms. Belongs to
// the field serializer's thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quarnel/bitpacker/bp128.h"
#include "quarnel/common/counting_writer.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"

namespace quarnel {

class PositionSerializer {
 public:
  // Over the field's positions sub-file, which must outlive the serializer; counts from 0.
  explicit PositionSerializer(Write& output);

  // Bytes written to the sub-file so far: where the next term's positions start.
  std::uint64_t written_bytes() const { return positions_wrt_.written_bytes(); }
  // One document's gaps: its first position, then the differences.
  void write_positions_delta(std::span<const std::uint32_t> gaps);
  // Writes the current term's data (three writes) and starts the next term.
  [[nodiscard]] io::Result<void> close_term();
  // Flushes the sub-file's writer.
  [[nodiscard]] io::Result<void> close() { return positions_wrt_.flush(); }

 private:
  void flush_block();

  CountingWriter<Write*> positions_wrt_;
  std::vector<std::uint8_t> positions_buffer_;
  std::vector<std::uint8_t> bit_widths_;
  std::uint32_t block_[bitpacker::kBlockLen];
  std::size_t block_len_ = 0;
  bitpacker::BlockEncoder block_encoder_;
};

}  // namespace quarnel
