// StoreReader: opening, block reads through the cache, document lookups and the raw iterator.
#include "quarnel/src/store/store_reader.h"

#include <fmt/format.h>

#include "quarnel/src/schema/document/document_deserializer.h"
#include "quarnel/src/store/footer.h"

namespace quarnel {

namespace {

// Serves the documents of a store by number. A lookup goes from the skip index to a block's
// checkpoint, then through the cache, or a read and decompression, to the block's bytes, and
// through the offset table at the block's end to one document. The iterator takes the same block
// path, but walks a checked list of checkpoints and counts positions itself instead of seeking.
std::uint32_t load_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

QuarnelError lookup_failed(std::uint32_t doc) {
  return QuarnelError::invalid_argument(fmt::format("Failed to lookup Doc #{}.", doc));
}

}  // namespace

// The block is read from its end: the count gives the table's size, and so where the documents
// stop. For "one", "" and "three" the documents take 8 bytes and the offsets are 0, 3 and 3;
// document 1 is [3, 3), and document 2, having no next offset, ends at the table: [3, 8).
Result<ByteRange> block_read_index(std::span<const std::uint8_t> block, std::uint32_t doc_pos) {
  if (block.size() < 4) return std::unexpected(QuarnelError(io::Error::unexpected_eof()));
  const std::uint32_t n = load_u32(block, block.size() - 4);
  if (doc_pos > n) {
    return std::unexpected(QuarnelError::internal_error("Attempted to read doc from wrong block"));
  }
  // In 64 bits, because n comes from the block: with n = 2^30 - 1 a 32-bit sum would wrap to 0 and
  // pass the size check.
  const std::uint64_t table_and_count = 4 * static_cast<std::uint64_t>(n) + 4;
  if (table_and_count > block.size()) {
    return std::unexpected(QuarnelError(io::Error::unexpected_eof()));
  }
  const std::size_t table = block.size() - static_cast<std::size_t>(table_and_count);
  // Position n has no entry of its own; reading one would take the count for an offset.
  if (doc_pos == n) return std::unexpected(QuarnelError(io::Error::unexpected_eof()));
  const std::size_t start = load_u32(block, table + 4 * std::size_t{doc_pos});
  const std::size_t end =
      doc_pos + 1 < n ? load_u32(block, table + 4 * (std::size_t{doc_pos} + 1)) : table;
  if (start > end || end > table) {
    return std::unexpected(QuarnelError(io::Error::invalid_data(fmt::format(
        "document {} of a store block spans [{}, {}), outside its {} bytes of documents", doc_pos,
        start, end, table))));
  }
  return ByteRange{start, end};
}

io::Result<StoreReader> StoreReader::open(const FileSlice& store_file,
                                          std::size_t cache_num_blocks) {
  VX_ASSIGN_OR_RETURN(auto parts, DocStoreFooter::extract_footer(store_file));
  auto& [body, footer_bytes] = parts;
  VX_ASSIGN_OR_RETURN(const DocStoreFooter footer, DocStoreFooter::deserialize(footer_bytes.as_slice()));
  if (footer.offset > body.len()) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "document store skip index offset {} lies beyond the {} bytes before the footer",
        footer.offset, body.len())));
  }
  auto [data, skip_index_slice] = body.split(static_cast<std::size_t>(footer.offset));
  VX_ASSIGN_OR_RETURN(OwnedBytes skip_index_bytes, skip_index_slice.read_bytes());
  VX_ASSIGN_OR_RETURN(SkipIndex skip_index, SkipIndex::open(skip_index_bytes));
  const StoreSpaceUsage usage{data.len(), skip_index_slice.len()};
  return StoreReader(footer.decompressor, footer.doc_store_version, std::move(data),
                     std::make_shared<const SkipIndex>(std::move(skip_index)), usage,
                     cache_num_blocks);
}

Result<Checkpoint> StoreReader::block_checkpoint(std::uint32_t doc) const {
  std::optional<Checkpoint> checkpoint = skip_index_->seek(doc);
  if (!checkpoint) return std::unexpected(lookup_failed(doc));
  return *checkpoint;
}

io::Result<OwnedBytes> StoreReader::get_compressed_block(const Checkpoint& checkpoint) const {
  // Opening does not compare the skip index's ranges with the data area, so each range is checked
  // here, in 64 bits, before it is narrowed to size_t.
  const OffsetRange range = checkpoint.byte_range;
  if (range.start > range.end || range.end > data_.len()) {
    return std::unexpected(io::Error::invalid_data(fmt::format(
        "document store block [{}, {}) lies outside the {}-byte data area", range.start, range.end,
        data_.len())));
  }
  return data_.read_bytes_slice(
      ByteRange{static_cast<std::size_t>(range.start), static_cast<std::size_t>(range.end)});
}

io::Result<OwnedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  // The start byte identifies a block. A block is cached only once it has decompressed, so a
  // damaged one is tried again at each request. Two threads that miss together can both do the
  // work and store the same block.
  const std::uint64_t key = checkpoint.byte_range.start;
  if (std::optional<OwnedBytes> cached = cache_->get_from_cache(key)) return *std::move(cached);
  VX_ASSIGN_OR_RETURN(const OwnedBytes stored, get_compressed_block(checkpoint));
  VX_ASSIGN_OR_RETURN(OwnedBytes block, decompress_block(decompressor_, stored));
  cache_->put_into_cache(key, block);
  return block;
}

Result<OwnedBytes> StoreReader::get_document_bytes(std::uint32_t doc) const {
  VX_ASSIGN_OR_RETURN(const Checkpoint checkpoint, block_checkpoint(doc));
  // The seek takes the first range that ends after `doc`, which in a damaged index may also start
  // after it; the subtraction below would then wrap.
  if (doc < checkpoint.doc_range.start) return std::unexpected(lookup_failed(doc));
  auto block = read_block(checkpoint);
  if (!block) return std::unexpected(QuarnelError(std::move(block).error()));
  VX_ASSIGN_OR_RETURN(const ByteRange range,
                      block_read_index(block->as_slice(), doc - checkpoint.doc_range.start));
  return block->read_bytes(range);
}

Result<CompactDoc> StoreReader::get(std::uint32_t doc) const {
  VX_ASSIGN_OR_RETURN(const OwnedBytes bytes, get_document_bytes(doc));
  auto decoded = deserialize_compact_doc(bytes, doc_store_version_);
  if (!decoded) return std::unexpected(QuarnelError(std::move(decoded).error()));
  return std::move(*decoded);
}

RawDocIterator::RawDocIterator(const StoreReader& reader, const ReadOnlyBitSet* alive)
    : reader_(&reader), alive_(alive) {
  // A constructor cannot return the error, so it waits in pending_error_ for the first next().
  // Without blocks last_ stays 0 and next() ends at once.
  auto checkpoints = reader.checked_block_checkpoints();
  if (!checkpoints) {
    pending_error_ = std::move(checkpoints).error();
    return;
  }
  checkpoints_ = std::move(*checkpoints);
  if (checkpoints_.empty()) return;
  last_ = checkpoints_.back().doc_range.end;
  load_block();
}

// A failed read stays in block_, so next() reports it for each live document of that block and
// then goes on with the following block.
void RawDocIterator::load_block() {
  doc_pos_ = 0;
  if (current_ >= checkpoints_.size()) return;
  block_ = reader_->read_block(checkpoints_[current_]);
}

std::optional<Result<OwnedBytes>> RawDocIterator::next() {
  if (pending_error_) {
    Result<OwnedBytes> item = std::unexpected(std::move(*pending_error_));
    pending_error_.reset();
    doc_ = last_ = 0;
    return item;
  }
  while (doc_ < last_) {
    while (current_ < checkpoints_.size() && doc_ >= checkpoints_[current_].doc_range.end) {
      ++current_;
      load_block();
    }
    // Both counters advance before the alive test, because a dead document still has its entry in
    // the block's table: in a block starting at document 10 with 11 dead, document 12 is position
    // 2.
    const std::uint32_t doc = doc_++;
    const std::uint32_t doc_pos = doc_pos_++;
    if (alive_ != nullptr && !alive_->contains(doc)) continue;
    if (current_ >= checkpoints_.size()) {
      return Result<OwnedBytes>(std::unexpected(QuarnelError(DataCorruption::comment_only(
          "the current checkpoint in the doc store iterator is none, this should never happen"))));
    }
    // The error is copied by kind and not moved out, since the block's other documents need it
    // too.
    if (!block_) {
      return Result<OwnedBytes>(std::unexpected(QuarnelError(
          io::Error(block_.error().kind(), "error when reading block in doc store"))));
    }
    auto range = block_read_index(block_->as_slice(), doc_pos);
    if (!range) return Result<OwnedBytes>(std::unexpected(std::move(range).error()));
    return Result<OwnedBytes>(block_->read_bytes(*range));
  }
  return std::nullopt;
}

}  // namespace quarnel
