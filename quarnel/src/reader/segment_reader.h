// SegmentReader: the read view of one committed segment. Opening reads the small index
// structures of its component files (composite tables, the column file's dictionary, the
// delete bit set) and keeps every file as a shared byte view from then on, so that a reader
// never reopens a file by name; per-field inverted index readers are opened on demand and
// cached. Copies share the cache and the views; safe to use from many search threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "quarnel/common/file_slice.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/fastfield/fast_field_readers.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/index/segment.h"
#include "quarnel/src/reader/inverted_index_reader.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/store/store_reader.h"

namespace quarnel {

class SegmentReader {
 public:
  // Opens the segment's files in a fixed order: ".term", ".store", ".idx", ".pos" (a missing or
  // unopenable positions file reads as empty), ".fast", ".fieldnorm", then the delete file when
  // the meta records deleted documents. A missing file or bad footer is OpenReadError, an
  // unparsable composite or column file IoError, a delete file not made for this segment
  // DataCorruption.
  [[nodiscard]] static Result<SegmentReader> open(const Segment& segment) {
    return open_with_custom_alive_set(segment, std::nullopt);
  }
  // The same, live documents also restricted to `custom_alive_set` (which must cover max_doc).
  [[nodiscard]] static Result<SegmentReader> open_with_custom_alive_set(
      const Segment& segment, std::optional<AliveBitSet> custom_alive_set);

  const SegmentId& segment_id() const { return segment_id_; }
  // `error`, met while searching this segment (for hits or for the documents a delete
  // removes), naming the files a search reads when it names no file: their bytes are read on
  // demand, by readers that do not know the file they read (a term's postings range past its
  // postings file, say, may be damage to either file). Any other error comes back as it was.
  QuarnelError naming_searched_files(QuarnelError error) const;
  // The opstamp of the meta's deletes, even when they count 0 documents; none without.
  std::optional<std::uint64_t> delete_opstamp() const { return delete_opstamp_; }
  std::uint32_t max_doc() const { return max_doc_; }
  std::uint32_t num_docs() const { return num_docs_; }
  std::uint32_t num_deleted_docs() const { return max_doc_ - num_docs_; }
  bool has_deletes() const { return max_doc_ != num_docs_; }
  const AliveBitSet* alive_bitset() const {
    return alive_bitset_opt_ ? &*alive_bitset_opt_ : nullptr;
  }
  // The live documents in increasing order.
  std::vector<DocId> doc_ids_alive() const;
  const Schema& schema() const { return schema_; }
  const FastFieldReaders& fast_fields() const { return *fast_fields_readers_; }
  const FieldNormReaders& fieldnorm_readers() const { return *fieldnorm_readers_; }

  // A new store reader with its own cache of `cache_num_blocks` blocks; its error as IoError.
  [[nodiscard]] Result<StoreReader> get_store_reader(std::size_t cache_num_blocks) const;
  // The field's norms; SchemaError "Field norm not found for field {}. Was the field set to
  // record norm during indexing?" when the segment has none for it.
  [[nodiscard]] Result<FieldNormReader> get_fieldnorms_reader(Field field) const;
  // The field's inverted index. A field that is not indexed, or that no document of the
  // segment holds, gets an empty reader, which is not cached.
  [[nodiscard]] Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(
      Field field) const;

 private:
  struct Cache {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<const InvertedIndexReader>> readers;
  };

  SegmentReader() = default;
  Result<std::shared_ptr<const InvertedIndexReader>> open_inverted_index(Field field) const;

  std::shared_ptr<Cache> inv_idx_reader_cache_ = std::make_shared<Cache>();
  SegmentId segment_id_;
  std::optional<std::uint64_t> delete_opstamp_;
  std::uint32_t max_doc_ = 0;
  std::uint32_t num_docs_ = 0;
  CompositeFile termdict_composite_ = CompositeFile::empty();
  CompositeFile postings_composite_ = CompositeFile::empty();
  CompositeFile positions_composite_ = CompositeFile::empty();
  // Always set once opened (the types have no empty state).
  std::optional<FastFieldReaders> fast_fields_readers_;
  std::optional<FieldNormReaders> fieldnorm_readers_;
  FileSlice store_file_ = FileSlice::empty();
  std::optional<AliveBitSet> alive_bitset_opt_;
  Schema schema_;
};

}  // namespace quarnel
