// BlockCompressor: the dispatch between the same-thread and the dedicated compressor.
#include "quarnel/src/store/block_compressor.h"

namespace quarnel {

// In either mode a BlockCompressorImpl is built first around the writer; it is then kept directly
// or moved into the dedicated compressor. Later calls go to whichever alternative the variant
// holds. The caller gives up the writer even when create fails, and close is meant as the last
// call, since it consumes the object.
io::Result<BlockCompressor> BlockCompressor::create(Compressor compressor,
                                                    std::unique_ptr<TerminatingWrite> writer,
                                                    bool dedicated_thread, BlockLimits limits) {
  BlockCompressorImpl impl(compressor, std::move(writer), limits);
  if (!dedicated_thread) return BlockCompressor(Variants(std::move(impl)));
  VX_ASSIGN_OR_RETURN(DedicatedThreadBlockCompressorImpl dedicated,
                      DedicatedThreadBlockCompressorImpl::create(std::move(impl)));
  return BlockCompressor(Variants(std::in_place_type<DedicatedThreadBlockCompressorImpl>,
                                  std::move(dedicated)));
}

io::Result<void> BlockCompressor::compress_block_and_write(std::span<const std::uint8_t> block,
                                                           std::uint32_t num_docs_in_block) {
  // Both alternatives take this call with the same name and arguments, so one generic lambda
  // serves; the other calls differ and branch by hand.
  return std::visit(
      [&](auto& compressor) { return compressor.compress_block_and_write(block, num_docs_in_block); },
      variants_);
}

io::Result<void> BlockCompressor::stack_reader(StoreReader reader,
                                               std::vector<Checkpoint> checkpoints) {
  if (auto* same_thread = std::get_if<BlockCompressorImpl>(&variants_)) {
    // This path only reads the checkpoints during the call, while the dedicated one below is
    // handed both arguments by move.
    return same_thread->stack(std::move(reader), checkpoints);
  }
  return std::get<DedicatedThreadBlockCompressorImpl>(variants_).stack_reader(
      std::move(reader), std::move(checkpoints));
}

io::Result<void> BlockCompressor::close() && {
  if (auto* same_thread = std::get_if<BlockCompressorImpl>(&variants_)) {
    // The same-thread close is called on an rvalue, hence the move.
    return std::move(*same_thread).close();
  }
  return std::get<DedicatedThreadBlockCompressorImpl>(variants_).close();
}

}  // namespace quarnel
