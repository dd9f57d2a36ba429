// StoreWriter: writes one segment's document store front to back. Documents gather in the open
// block (their bytes, then a u32 offset per document and the count); a block that outgrows the
// block size goes to the compressor, same-thread or dedicated. Merges append whole stores
// (`stack`) or copy their live documents. Belongs to the one thread that builds its segment.
// After any failed call the writer must be abandoned.
// Byte layout: doc/quarnel-store-file.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/terminating_write.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/core/read_only_bit_set.h"
#include "quarnel/src/schema/document/document_serializer.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/store/block_compressor.h"
#include "quarnel/src/store/store_reader.h"

namespace quarnel {

class StoreWriter {
 public:
  // The writer of a ".store" file. Fails only when the dedicated thread cannot be started.
  // Tests lower `limits`.
  [[nodiscard]] static io::Result<StoreWriter> create(std::unique_ptr<TerminatingWrite> writer,
                                                      Compressor compressor,
                                                      std::uint64_t block_size,
                                                      bool dedicated_thread,
                                                      BlockLimits limits = {});

  StoreWriter(StoreWriter&&) noexcept = default;
  StoreWriter& operator=(StoreWriter&&) = delete;

  // Stores the document's stored values as the next document. An encoding error leaves the
  // open block as it was.
  template <Document D>
  [[nodiscard]] io::Result<void> store(const D& doc, const Schema& schema) {
    VX_RETURN_IF_ERROR(check_block_room());
    const std::size_t start = current_block_.size();
    VX_RETURN_IF_ERROR(BinaryDocumentSerializer(current_block_, schema).serialize_doc(doc));
    return add_document(start);
  }
  // Stores already encoded bytes (as a reader returns them) unchanged.
  [[nodiscard]] io::Result<void> store_bytes(std::span<const std::uint8_t> bytes);
  // Writes the open block, then appends every block of `reader` unchanged; its documents
  // continue the numbering. The caller stacks only a store whose decompressor equals this
  // writer's compressor. Refused on the calling thread before anything is written: a version-1
  // source (its dates would be read in the wrong unit; copy it instead), and a source whose
  // block checkpoints do not cover its data area exactly (DataCorruption).
  [[nodiscard]] Result<void> stack(StoreReader reader);
  // Copies the source's live documents (`alive` null: all): raw bytes from a version-2 store,
  // decoded and encoded again from a version-1 store, so that its dates keep their instant.
  [[nodiscard]] Result<void> copy_live_documents(const StoreReader& reader,
                                                 const ReadOnlyBitSet* alive,
                                                 const Schema& schema);
  // Writes the open block, the skip index and the footer, and terminates the file.
  [[nodiscard]] io::Result<void> close() &&;

  // The open block's reserved bytes plus 4 bytes per reserved offset.
  std::size_t mem_usage() const {
    return current_block_.capacity() + 4 * doc_pos_.capacity();
  }
  Compressor compressor() const { return compressor_; }

 private:
  StoreWriter(Compressor compressor, std::uint64_t block_size, BlockCompressor block_compressor)
      : compressor_(compressor),
        block_size_(block_size),
        block_compressor_(std::move(block_compressor)) {}

  // Offsets inside a block are 32-bit.
  io::Result<void> check_block_room() const;
  // Records the document that starts at `start` of the open block and flushes when due.
  io::Result<void> add_document(std::size_t start);
  io::Result<void> send_current_block_to_compressor();

  Compressor compressor_;
  std::uint64_t block_size_;
  std::uint32_t num_docs_in_current_block_ = 0;
  std::vector<std::uint8_t> current_block_;
  std::vector<std::uint32_t> doc_pos_;
  BlockCompressor block_compressor_;
};

}  // namespace quarnel
