// StoreReader: read access to one segment's document store. A document is found through the
// skip index, its block read from the data area, decompressed and kept in an LRU of blocks, and
// its bytes returned as a slice of that block. RawDocIterator walks every (live) document in
// order for merges. A reader is shared by every searcher thread: all methods but `open` are
// const and thread-safe. An iterator belongs to one thread and must not outlive its reader.
// Byte layout: doc/quarnel-store-file.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/common/file_slice.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/core/read_only_bit_set.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/document/doc_store_version.h"
#include "quarnel/src/store/block_cache.h"
#include "quarnel/src/store/compressor.h"
#include "quarnel/src/store/index/skip_index.h"

namespace quarnel {

struct StoreSpaceUsage {
  std::uint64_t data = 0;     // bytes of the data area
  std::uint64_t offsets = 0;  // bytes of the skip index
};

// The range of document `doc_pos` inside a decompressed block (documents, u32 offsets, u32 n).
// A block shorter than its table fails with an unexpected end (IoError); doc_pos > n with
// InternalError "Attempted to read doc from wrong block"; doc_pos = n with the IoError "failed to
// fill whole buffer"; offsets that leave the documents' area or fall fail with invalid data.
[[nodiscard]] Result<ByteRange> block_read_index(std::span<const std::uint8_t> block,
                                                 std::uint32_t doc_pos);

class StoreReader;

class RawDocIterator {
 public:
  // The next document's bytes, or its error; none after the last document. A damaged skip
  // index gives one DataCorruption item first and nothing after it.
  std::optional<Result<OwnedBytes>> next();

 private:
  friend class StoreReader;
  RawDocIterator(const StoreReader& reader, const ReadOnlyBitSet* alive);
  void load_block();

  const StoreReader* reader_;
  const ReadOnlyBitSet* alive_;
  std::optional<QuarnelError> pending_error_;
  std::vector<Checkpoint> checkpoints_;
  std::size_t current_ = 0;
  // The current block, or the kind of the error that reading it gave.
  io::Result<OwnedBytes> block_ = OwnedBytes();
  std::uint32_t doc_ = 0;
  std::uint32_t last_ = 0;
  std::uint32_t doc_pos_ = 0;
};

class StoreReader {
 public:
  // The store file without the engine footer, and the number of decompressed blocks to cache.
  // Fails (I/O error) on a file under 28 bytes, an unknown version or compressor, a skip index
  // offset beyond the file and a damaged skip index table. Nothing else is read: blocks are read
  // on demand.
  [[nodiscard]] static io::Result<StoreReader> open(const FileSlice& store_file,
                                                    std::size_t cache_num_blocks);

  StoreReader(StoreReader&&) noexcept = default;
  StoreReader& operator=(StoreReader&&) noexcept = default;

  // The decoded document (version-1 dates scaled to nanoseconds); errors as get_document_bytes,
  // and the decoder's DeserializeError.
  [[nodiscard]] Result<CompactDoc> get(std::uint32_t doc) const;
  // The stored bytes, shared with the cached block. A document at or past the end fails with
  // InvalidArgument "Failed to lookup Doc #{}."; read errors are IoError. Deleted documents are
  // still returned: the store has no notion of deletes.
  [[nodiscard]] Result<OwnedBytes> get_document_bytes(std::uint32_t doc) const;
  // The checkpoint of the block holding `doc`, or InvalidArgument "Failed to lookup Doc #{}.".
  [[nodiscard]] Result<Checkpoint> block_checkpoint(std::uint32_t doc) const;
  // Every block's checkpoint in order, as stored (a damaged group ends the walk).
  LayerCursor block_checkpoints() const { return skip_index_->checkpoints(); }
  // The same, checked to cover the data area exactly (DataCorruption otherwise).
  [[nodiscard]] Result<std::vector<Checkpoint>> checked_block_checkpoints() const {
    return skip_index_->checked_checkpoints(data_.len());
  }
  // The decompressed block of a checkpoint, through the cache.
  [[nodiscard]] io::Result<OwnedBytes> read_block(const Checkpoint& checkpoint) const;
  // The stored bytes of a block; a range past the data area fails with invalid data.
  [[nodiscard]] io::Result<OwnedBytes> get_compressed_block(const Checkpoint& checkpoint) const;
  // The whole data area.
  [[nodiscard]] io::Result<OwnedBytes> block_data() const { return data_.read_bytes(); }
  // The documents in order, skipping those `alive` (when given) does not hold. The checkpoints
  // are walked checked.
  RawDocIterator iter_raw(const ReadOnlyBitSet* alive) const { return RawDocIterator(*this, alive); }

  Decompressor decompressor() const { return decompressor_; }
  DocStoreVersion doc_store_version() const { return doc_store_version_; }
  StoreSpaceUsage space_usage() const { return space_usage_; }
  const BlockCache& cache() const { return *cache_; }

 private:
  StoreReader(Decompressor decompressor, DocStoreVersion version, FileSlice data,
              std::shared_ptr<const SkipIndex> skip_index, StoreSpaceUsage usage,
              std::size_t cache_num_blocks)
      : decompressor_(decompressor),
        doc_store_version_(version),
        data_(std::move(data)),
        skip_index_(std::move(skip_index)),
        space_usage_(usage),
        cache_(std::make_unique<BlockCache>(cache_num_blocks)) {}

  Decompressor decompressor_;
  DocStoreVersion doc_store_version_;
  FileSlice data_;
  std::shared_ptr<const SkipIndex> skip_index_;
  StoreSpaceUsage space_usage_;
  std::unique_ptr<BlockCache> cache_;
};

}  // namespace quarnel
