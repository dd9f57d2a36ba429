// StoreWriter: the open block, its flush rule, stacking and the live-document copy.
#include "quarnel/src/store/store_writer.h"

#include <limits>

#include <fmt/format.h>


namespace quarnel {

// Gathers documents into an open block and hands each full block to a BlockCompressor, which owns
// the output. The store calls append bytes to current_block_, then add_document records where they
// start and flushes once the size estimate passes block_size_. Stacking and closing flush first,
// so documents keep their order. doc_pos_, num_docs_in_current_block_ and current_block_ describe
// the same open block and are reset together, only after a successful hand-over.
io::Result<StoreWriter> StoreWriter::create(std::unique_ptr<TerminatingWrite> writer,
                                            Compressor compressor, std::uint64_t block_size,
                                            bool dedicated_thread, BlockLimits limits) {
  VX_ASSIGN_OR_RETURN(BlockCompressor block_compressor,
                      BlockCompressor::create(compressor, std::move(writer), dedicated_thread, limits));
  return StoreWriter(compressor, block_size, std::move(block_compressor));
}

io::Result<void> StoreWriter::check_block_room() const {
  // The next document starts at the current size, so a size of exactly 4294967295 still passes.
  // add_document relies on this when it narrows the start to 32 bits.
  if (current_block_.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "document store block of {} bytes is past what 32-bit offsets address",
        current_block_.size())));
  }
  return {};
}

io::Result<void> StoreWriter::store_bytes(std::span<const std::uint8_t> bytes) {
  VX_RETURN_IF_ERROR(check_block_room());
  const std::size_t start = current_block_.size();
  current_block_.insert(current_block_.end(), bytes.begin(), bytes.end());
  return add_document(start);
}

io::Result<void> StoreWriter::add_document(std::size_t start) {
  doc_pos_.push_back(static_cast<std::uint32_t>(start));
  ++num_docs_in_current_block_;
  // Counts 8 bytes per document, although the table takes 4 per document plus 4.
  if (current_block_.size() + 8 * doc_pos_.size() > block_size_) {
    return send_current_block_to_compressor();
  }
  return {};
}

io::Result<void> StoreWriter::send_current_block_to_compressor() {
  // Both must be empty: a block of zero-length documents has no bytes yet still has offsets to
  // write. With neither, returning here keeps close or a second stack from adding an empty block.
  if (current_block_.empty() && doc_pos_.empty()) return {};
  const std::size_t documents_len = current_block_.size();
  // The table follows the documents, low byte first, with the count last. Documents of 3 and 5
  // bytes give offsets 0 and 3 and count 2, so 8 + 12 = 20 bytes.
  for (const std::uint32_t pos : doc_pos_) {
    for (int i = 0; i < 4; ++i) current_block_.push_back(static_cast<std::uint8_t>(pos >> (8 * i)));
  }
  const auto n = static_cast<std::uint32_t>(doc_pos_.size());
  for (int i = 0; i < 4; ++i) current_block_.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  auto sent = block_compressor_.compress_block_and_write(current_block_, num_docs_in_current_block_);
  if (!sent) {
    // Cuts the table off again, so that current_block_ holds document bytes only and still matches
    // the kept doc_pos_.
    current_block_.resize(documents_len);
    return sent;
  }
  current_block_.clear();
  doc_pos_.clear();
  num_docs_in_current_block_ = 0;
  return {};
}

Result<void> StoreWriter::stack(StoreReader reader) {
  if (reader.doc_store_version() == DocStoreVersion::kV1) {
    return std::unexpected(QuarnelError::invalid_argument(
        "a version-1 document store cannot be stacked: its dates would be read in the wrong "
        "unit; copy its documents instead"));
  }
  // Checked before the flush, so a refused source leaves the open block and the output untouched.
  // The flush must then precede stack_reader, or the open documents would be numbered after the
  // source's.
  VX_ASSIGN_OR_RETURN(std::vector<Checkpoint> checkpoints, reader.checked_block_checkpoints());
  auto flushed = send_current_block_to_compressor();
  if (!flushed) return std::unexpected(QuarnelError(std::move(flushed).error()));
  auto stacked = block_compressor_.stack_reader(std::move(reader), std::move(checkpoints));
  if (!stacked) return std::unexpected(QuarnelError(std::move(stacked).error()));
  return {};
}

Result<void> StoreWriter::copy_live_documents(const StoreReader& reader,
                                              const ReadOnlyBitSet* alive, const Schema& schema) {
  const auto io_error = [](io::Result<void> result) -> Result<void> {
    if (!result) return std::unexpected(QuarnelError(std::move(result).error()));
    return {};
  };
  if (reader.doc_store_version() != DocStoreVersion::kV1) {
    RawDocIterator documents = reader.iter_raw(alive);
    while (std::optional<Result<OwnedBytes>> document = documents.next()) {
      if (!*document) return std::unexpected(std::move(*document).error());
      VX_RETURN_IF_ERROR(io_error(store_bytes((*document)->as_slice())));
    }
    return {};
  }
  VX_ASSIGN_OR_RETURN(const std::vector<Checkpoint> checkpoints,
                      reader.checked_block_checkpoints());
  // Checkpoint ranges count documents from the start of the source, so the last range's end is the
  // document count.
  const std::uint32_t num_docs = checkpoints.empty() ? 0 : checkpoints.back().doc_range.end;
  for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
    if (alive != nullptr && !alive->contains(doc)) continue;
    VX_ASSIGN_OR_RETURN(const CompactDoc document, reader.get(doc));
    VX_RETURN_IF_ERROR(io_error(store(document, schema)));
  }
  return {};
}

io::Result<void> StoreWriter::close() && {
  VX_RETURN_IF_ERROR(send_current_block_to_compressor());
  return std::move(block_compressor_).close();
}

}  // namespace quarnel
