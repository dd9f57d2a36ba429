// BlockCompressorImpl: block output, stacking and the end of the file.
#include "quarnel/src/store/block_compressor_impl.h"

#include <fmt/format.h>

#include "quarnel/src/store/footer.h"
#include "src/util/error.h"

namespace quarnel {

// Blocks are appended to one output while the writer's byte count, the next document number and
// the checkpoints are kept in step. Compressing and stacking pass their results through record,
// which keeps the first failure; later blocks, stacks and close return it before touching the
// file. close comes last, because it consumes the index builder and puts the skip index and footer
// behind the data.
io::Result<void> BlockCompressorImpl::record(io::Result<void> result) {
  if (!result && !failure_) failure_ = result.error();
  return result;
}

io::Result<void> BlockCompressorImpl::compress_block_and_write(std::span<const std::uint8_t> block,
                                                               std::uint32_t num_docs_in_block) {
  if (failure_) return std::unexpected(*failure_);
  VX_INVARIANT(num_docs_in_block >= 1, "a stored block holds at least one document");
  // Subtracting on the right keeps the test itself from wrapping around.
  VX_INVARIANT(first_doc_in_block_ <= UINT32_MAX - num_docs_in_block,
               "a segment holds fewer than 2^32 documents");
  // The lambda lets every early return inside it pass through record.
  return record([&]() -> io::Result<void> {
    VX_ASSIGN_OR_RETURN(const std::span<const std::uint8_t> stored,
                        compress_block(compressor_, block, limits_, intermediary_buffer_));
    // Read before the write, so it marks the block's first byte: with 100 bytes written and 40 to
    // store, the byte range is 100 to 140.
    const std::uint64_t start = writer_.written_bytes();
    VX_RETURN_IF_ERROR(writer_.write_all(stored));
    return register_checkpoint(
        Checkpoint{{start, start + stored.size()},
                   {first_doc_in_block_, first_doc_in_block_ + num_docs_in_block}});
  }());
}

io::Result<void> BlockCompressorImpl::register_checkpoint(const Checkpoint& checkpoint) {
  VX_RETURN_IF_ERROR(offset_index_writer_.insert(checkpoint));
  // The next block starts where this one ends, and the number advances only once the insert has
  // succeeded.
  first_doc_in_block_ = checkpoint.doc_range.end;
  return {};
}

io::Result<void> BlockCompressorImpl::stack(StoreReader reader,
                                            const std::vector<Checkpoint>& checkpoints) {
  if (failure_) return std::unexpected(*failure_);
  return record([&]() -> io::Result<void> {
    // Both shifts are fixed before the loop, because register_checkpoint moves first_doc_in_block_
    // on each pass. With a shift of 10, source ranges 0 to 4 and 4 to 9 become 10 to 14 and 14 to
    // 19.
    const std::uint32_t doc_shift = first_doc_in_block_;
    const std::uint64_t byte_shift = writer_.written_bytes();
    const std::uint32_t num_docs = checkpoints.empty() ? 0 : checkpoints.back().doc_range.end;
    // Tested before any byte is written; a refusal still counts as a failure and stops later
    // calls.
    if (num_docs > UINT32_MAX - doc_shift) {
      return std::unexpected(io::Error::invalid_data(fmt::format(
          "stacking {} documents after {} would pass 2^32 - 1 documents", num_docs, doc_shift)));
    }
    VX_ASSIGN_OR_RETURN(const OwnedBytes data, reader.block_data());
    VX_RETURN_IF_ERROR(writer_.write_all(data.as_slice()));
    for (Checkpoint checkpoint : checkpoints) {
      checkpoint.doc_range.start += doc_shift;
      checkpoint.doc_range.end += doc_shift;
      checkpoint.byte_range.start += byte_shift;
      checkpoint.byte_range.end += byte_shift;
      VX_RETURN_IF_ERROR(register_checkpoint(checkpoint));
    }
    return {};
  }());
}

io::Result<void> BlockCompressorImpl::close() && {
  if (failure_) return std::unexpected(*failure_);
  // Taken before the index is written, since the footer records where the index begins.
  const std::uint64_t skip_index_offset = writer_.written_bytes();
  VX_RETURN_IF_ERROR(std::move(offset_index_writer_).serialize_into(writer_));
  VX_RETURN_IF_ERROR(writer_.write_all(DocStoreFooter::serialize(skip_index_offset, compressor_)));
  VX_RETURN_IF_ERROR(writer_.flush());
  return writer_.get_mut()->terminate();
}

}  // namespace quarnel
