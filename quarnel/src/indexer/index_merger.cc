// The steps of a merge, in the order the new segment's files are produced: norms (read back for
// the postings' skip data), postings field by field, document store, column file, then close.
#include "quarnel/src/indexer/index_merger.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "quarnel/columnar/columnar/merge.h"
#include "quarnel/src/docset/doc_set.h"
#include "quarnel/src/fieldnorm/fieldnorm_table.h"
#include "quarnel/src/fieldnorm/fieldnorms_writer.h"
#include "quarnel/src/indexer/delta_computer.h"
#include "quarnel/src/termdict/term_merger.h"

namespace quarnel {
namespace {

// Stacking pays off only for stores of several blocks; counting stops once that is known.
constexpr std::size_t kMinBlocksToStack = 6;
// Any count of six or seven passes the threshold of six, so a store of a thousand blocks costs no
// more cursor steps than one of seven.
constexpr std::size_t kBlockCountLimit = 7;

// Returns the smaller of the checkpoint count and `limit`. The limit is tested before next(), so
// with a limit of 7 no eighth checkpoint is read.
std::size_t count_blocks_up_to(const StoreReader& store, std::size_t limit) {
  LayerCursor checkpoints = store.block_checkpoints();
  std::size_t count = 0;
  while (count < limit && checkpoints.next()) ++count;
  return count;
}

// Decides whether write_storable_fields may take a store block by block instead of document by
// document. A store with deletes is refused because its dead documents would keep their rows and
// shift the ids after them. The block count comes last: the && chain skips the checkpoint walk
// when a cheaper test has already failed.
bool can_stack(const SegmentReader& reader, const StoreReader& store, Compressor compressor) {
  return !reader.has_deletes() && store.doc_store_version() == DocStoreVersion::kV2 &&
         store.decompressor() == decompressor_of(compressor) &&
         count_blocks_up_to(store, kBlockCountLimit) >= kMinBlocksToStack;
}

// Truncation toward zero; negative and NaN give 0, values past the range the largest u64.
std::uint64_t saturating_u64(double value) {
  // Written as a negated comparison because every comparison with NaN is false; `value <= 0.0`
  // would let NaN through to the cast.
  if (!(value > 0.0)) return 0;
  // The bound is 2^64, which a double holds exactly, while the largest u64 does not fit one.
  // Converting a double at or above it to u64 is undefined behaviour, so this test has to come
  // before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Gives the column type a fast field must have in the merged column file. Facets share the string
// type; a JSON field gives none even when it is fast, so it is not requested under its own name.
std::optional<columnar::ColumnType> fast_column_type(const FieldType& type) {
  if (!type.is_fast()) return std::nullopt;
  switch (type.kind()) {
    case FieldKind::kStr:
      return columnar::ColumnType::kStr;
    case FieldKind::kU64:
      return columnar::ColumnType::kU64;
    case FieldKind::kI64:
      return columnar::ColumnType::kI64;
    case FieldKind::kF64:
      return columnar::ColumnType::kF64;
    case FieldKind::kBool:
      return columnar::ColumnType::kBool;
    case FieldKind::kDate:
      return columnar::ColumnType::kDateTime;
    case FieldKind::kFacet:
      return columnar::ColumnType::kStr;
    case FieldKind::kBytes:
      return columnar::ColumnType::kBytes;
    case FieldKind::kJsonObject:
      return std::nullopt;
    case FieldKind::kIpAddr:
      return columnar::ColumnType::kIpAddr;
  }
  // The switch has no default, so a compiler can warn when a new FieldKind lacks a case; a value
  // outside the listed kinds ends here.
  return std::nullopt;
}

}  // namespace

// The comparison is made on the 64-bit sum, before narrowing: 2147483647 is accepted, 2147483648
// is refused.
Result<std::uint32_t> check_merged_doc_count(std::uint64_t total_live_docs) {
  if (total_live_docs >= kMaxMergedDocs) {
    return std::unexpected(QuarnelError::invalid_argument(fmt::format(
        "The segment resulting from this merge would have {} docs,which exceeds the limit {}.",
        total_live_docs, kMaxMergedDocs)));
  }
  return static_cast<std::uint32_t>(total_live_docs);
}

std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(
    const Schema& schema) {
  std::vector<std::pair<std::string, columnar::ColumnType>> columns;
  for (const FieldEntry& entry : schema.field_entries()) {
    if (auto type = fast_column_type(entry.field_type())) columns.emplace_back(entry.name(), *type);
  }
  return columns;
}

// Reads the sources one by one, adding up their live documents, and checks the limit at the end,
// so that a merge that is too large fails before a serializer is involved.
Result<IndexMerger> IndexMerger::open(Schema schema, const std::vector<Segment>& segments) {
  std::vector<SegmentReader> readers;
  std::uint64_t total = 0;
  for (const Segment& segment : segments) {
    // A skipped source takes no ordinal. With sources {empty, b, a}, b becomes ordinal 0 and a
    // ordinal 1, and every per-source vector below follows this numbering, not that of `segments`.
    if (segment.meta().num_docs() == 0) continue;
    VX_ASSIGN_OR_RETURN(SegmentReader reader,
                        SegmentReader::open_with_custom_alive_set(segment, std::nullopt));
    // Summed in 64 bits, so that the total cannot wrap past the limit unnoticed.
    total += reader.num_docs();
    readers.push_back(std::move(reader));
  }
  VX_ASSIGN_OR_RETURN(const std::uint32_t max_doc, check_merged_doc_count(total));
  return IndexMerger(std::move(schema), std::move(readers), max_doc);
}

// The index in new_doc_id_to_old_doc_addr is the new document id. If source 0 has four documents
// with document 1 deleted and source 1 has two, the addresses are (0,0), (0,2), (0,3), (1,0),
// (1,1).
SegmentDocIdMapping IndexMerger::doc_id_mapping() const {
  SegmentDocIdMapping mapping;
  mapping.new_doc_id_to_old_doc_addr.reserve(max_doc_);
  for (std::uint32_t ord = 0; ord < readers_.size(); ++ord) {
    const SegmentReader& reader = readers_[ord];
    for (DocId doc : reader.doc_ids_alive()) {
      mapping.new_doc_id_to_old_doc_addr.push_back({ord, doc});
    }
    // One source with deletes changes the type for the whole merge; write_fast_fields chooses its
    // row order by it.
    if (reader.has_deletes()) mapping.mapping_type = MappingType::kStackedWithDeletes;
    const AliveBitSet* alive = reader.alive_bitset();
    // A source without deletes still adds an empty entry, which keeps the vector aligned with the
    // source ordinals.
    mapping.alive_bitsets.push_back(alive ? std::optional(alive->bitset()) : std::nullopt);
  }
  return mapping;
}

// Inverts the mapping into one table per source. For source 0 with document 1 of 4 deleted and
// source 1 with two documents, the tables are {0, kNoNewDocId, 1, 2} and {3, 4}.
OldToNewDocIds IndexMerger::old_to_new_doc_ids(const SegmentDocIdMapping& mapping) const {
  OldToNewDocIds tables;
  // Sized by max_doc, which counts deleted documents too, since postings still name them; their
  // entries keep kNoNewDocId.
  for (const SegmentReader& reader : readers_) tables.emplace_back(reader.max_doc(), kNoNewDocId);
  const auto& addrs = mapping.new_doc_id_to_old_doc_addr;
  for (std::uint32_t new_doc = 0; new_doc < addrs.size(); ++new_doc) {
    tables[addrs[new_doc].segment_ord][addrs[new_doc].row_id] = new_doc;
  }
  return tables;
}

// Takes the serializer by value and closes it here, because write() reads the finished norms back
// before it starts on the postings.
Result<void> IndexMerger::write_fieldnorms(FieldNormsSerializer serializer,
                                           const SegmentDocIdMapping& mapping) const {
  std::vector<std::uint8_t> norms;
  norms.reserve(max_doc_);
  for (Field field : FieldNormsWriter::fields_with_fieldnorm(schema_)) {
    std::vector<FieldNormReader> sources;
    for (const SegmentReader& reader : readers_) {
      // Each source has to supply norms for the field; an error ends the merge rather than
      // inventing lengths for its documents.
      VX_ASSIGN_OR_RETURN(FieldNormReader source, reader.get_fieldnorms_reader(field));
      sources.push_back(std::move(source));
    }
    norms.clear();
    for (const columnar::RowAddr& addr : mapping.new_doc_id_to_old_doc_addr) {
      // The one-byte norm id is copied without decoding, so merging adds no rounding of its own.
      norms.push_back(sources[addr.segment_ord].fieldnorm_id(addr.row_id));
    }
    VX_RETURN_IF_ERROR(serializer.serialize_field(field, norms));
  }
  VX_RETURN_IF_ERROR(std::move(serializer).close());
  return {};
}

Result<std::uint64_t> estimate_total_num_tokens_in_single_segment(const SegmentReader& reader,
                                                                  Field field,
                                                                  std::uint64_t exact_total) {
  if (!reader.has_deletes()) return exact_total;
  VX_ASSIGN_OR_RETURN(std::optional<FieldNormReader> norms,
                      reader.fieldnorm_readers().get_field(field));
  // Counts live documents per norm id, then weighs each count with the length the table gives for
  // that id. Live documents of 7 and 2 tokens give 9. As 256 ids cannot represent every length,
  // the total can be approximate for long documents.
  if (norms) {
    std::array<std::uint64_t, 256> histogram{};
    for (DocId doc : reader.doc_ids_alive()) ++histogram[norms->fieldnorm_id(doc)];
    std::uint64_t total = 0;
    for (std::size_t id = 0; id < histogram.size(); ++id) {
      total += histogram[id] * FIELD_NORMS_TABLE[id];
    }
    return total;
  }
  // Keeps the division below from being 0/0.
  if (reader.max_doc() == 0) return 0;
  const double share =
      static_cast<double>(reader.num_docs()) / static_cast<double>(reader.max_doc());
  // With an exact total of 10 and 2 of 3 documents alive, 6.67 is truncated to 6.
  return saturating_u64(static_cast<double>(exact_total) * share);
}

// `inverted` must run parallel to readers_, as one ordinal indexes both.
Result<std::uint64_t> IndexMerger::estimate_total_num_tokens(
    Field field, const std::vector<std::shared_ptr<const InvertedIndexReader>>& inverted) const {
  std::uint64_t total = 0;
  for (std::size_t ord = 0; ord < readers_.size(); ++ord) {
    VX_ASSIGN_OR_RETURN(const std::uint64_t tokens,
                        estimate_total_num_tokens_in_single_segment(
                            readers_[ord], field, inverted[ord]->total_num_tokens()));
    total += tokens;
  }
  return total;
}

Result<void> IndexMerger::write_postings(InvertedIndexSerializer& serializer,
                                         const FieldNormReaders& new_norms,
                                         const OldToNewDocIds& old_to_new) const {
  for (const auto [field, entry] : schema_.fields()) {
    VX_ASSIGN_OR_RETURN(std::optional<FieldNormReader> norms, new_norms.get_field(field));
    if (!entry.is_indexed()) continue;
    VX_RETURN_IF_ERROR(
        write_postings_for_field(field, entry, serializer, std::move(norms), old_to_new));
  }
  return {};
}

// Walks the terms of all sources in merged order, in two passes per term: the first collects the
// sources with live postings and sums their frequencies, because new_term() wants the total up
// front; the second writes the postings. Going source by source keeps the new ids ascending, as
// old_to_new grows with both source and document.
Result<void> IndexMerger::write_postings_for_field(Field field, const FieldEntry& entry,
                                                   InvertedIndexSerializer& serializer,
                                                   std::optional<FieldNormReader> fieldnorm_reader,
                                                   const OldToNewDocIds& old_to_new) const {
  std::vector<std::shared_ptr<const InvertedIndexReader>> inverted;
  std::vector<TermStreamer> streams;
  for (const SegmentReader& reader : readers_) {
    VX_ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> index,
                        reader.inverted_index(field));
    // Streams are added in reader order, so the ordinals the merger reports also index inverted,
    // readers_ and old_to_new.
    VX_ASSIGN_OR_RETURN(TermStreamer stream, index->terms().stream());
    inverted.push_back(std::move(index));
    streams.push_back(std::move(stream));
  }
  TermMerger merger(std::move(streams));
  VX_ASSIGN_OR_RETURN(const std::uint64_t total_num_tokens,
                      estimate_total_num_tokens(field, inverted));
  VX_ASSIGN_OR_RETURN(FieldSerializer field_serializer,
                      serializer.new_field(field, total_num_tokens, std::move(fieldnorm_reader)));
  // Comes from the merged schema, not from the source; a source indexed with less shows up as
  // empty frequencies in the check below.
  const IndexRecordOption record_option = entry.field_type().index_record_option();

  std::vector<std::pair<std::size_t, SegmentPostings>> kept;
  std::vector<std::uint32_t> positions;
  positions.reserve(1000);
  DeltaComputer delta_computer;
  while (merger.advance()) {
    VX_ASSIGN_OR_RETURN(auto term_infos, merger.current_segment_ords_and_term_infos());
    kept.clear();
    std::uint32_t total_doc_freq = 0;
    for (const auto& [ord, term_info] : term_infos) {
      VX_ASSIGN_OR_RETURN(SegmentPostings postings,
                          inverted[ord]->read_postings_from_terminfo(term_info, record_option));
      const AliveBitSet* alive = readers_[ord].alive_bitset();
      const std::uint32_t doc_freq =
          alive ? postings.doc_freq_given_deletes(*alive) : postings.doc_freq();
      // Dropped here, a source whose documents for this term are all deleted has no say in the
      // frequency check.
      if (doc_freq == 0) continue;
      total_doc_freq += doc_freq;
      kept.emplace_back(ord, std::move(postings));
    }
    // A term found only in deleted documents gets no entry in the new dictionary. This also
    // guarantees that `kept` has a front element.
    if (total_doc_freq == 0) continue;

    const bool has_term_freq = !kept.front().second.block_cursor().freqs().empty();
    for (const auto& [ord, postings] : kept) {
      // Equality means disagreement: has_term_freq is true when the first source has frequencies,
      // and empty() is true when this one lacks them.
      if (postings.block_cursor().freqs().empty() == has_term_freq) {
        return std::unexpected(
            DataCorruption::comment_only("Term freqs are inconsistent across segments"));
      }
    }
    VX_RETURN_IF_ERROR(field_serializer.new_term(merger.key(), total_doc_freq, has_term_freq));
    for (auto& [ord, postings] : kept) {
      const std::vector<std::uint32_t>& table = old_to_new[ord];
      for (DocId doc = postings.doc(); doc != DOC_TERMINATED; doc = postings.advance()) {
        // A damaged source must not index past its table.
        if (doc >= table.size()) {
          return std::unexpected(DataCorruption::comment_only(fmt::format(
              "Posting of document {} in a segment of {} documents", doc, table.size())));
        }
        const std::uint32_t new_doc = table[doc];
        // Deleted documents are left out here just as they were in the frequency total, so
        // new_term()'s count matches the documents written.
        if (new_doc == kNoNewDocId) continue;
        std::uint32_t term_freq = 0;
        positions.clear();
        // Without frequencies the document is written with term frequency 0 and an empty list of
        // gaps.
        if (has_term_freq) {
          postings.positions(positions);
          term_freq = postings.term_freq();
        }
        // The gaps live in delta_computer's buffer, which the next document overwrites.
        field_serializer.write_doc(new_doc, term_freq, delta_computer.compute_delta(positions));
      }
    }
    VX_RETURN_IF_ERROR(field_serializer.close_term());
  }
  // A source whose dictionary broke off would otherwise lose its remaining terms silently.
  VX_RETURN_IF_ERROR(merger.status());
  VX_RETURN_IF_ERROR(field_serializer.close());
  return {};
}

// Keeps source order, so that a document's row in the new store equals its new id, whether its
// source was stacked or copied.
Result<void> IndexMerger::write_storable_fields(StoreWriter& store_writer) const {
  for (const SegmentReader& reader : readers_) {
    VX_ASSIGN_OR_RETURN(StoreReader store, reader.get_store_reader(1));
    if (can_stack(reader, store, store_writer.compressor())) {
      VX_RETURN_IF_ERROR(store_writer.stack(std::move(store)));
      continue;
    }
    const AliveBitSet* alive = reader.alive_bitset();
    VX_RETURN_IF_ERROR(
        store_writer.copy_live_documents(store, alive ? &alive->bitset() : nullptr, schema_));
  }
  return {};
}

// Takes the mapping by value because its address and bitset vectors are moved into the shuffle
// order.
Result<void> IndexMerger::write_fast_fields(Write& output, SegmentDocIdMapping mapping) const {
  std::vector<columnar::ColumnarReader> columnar_readers;
  for (const SegmentReader& reader : readers_) {
    columnar_readers.push_back(reader.fast_fields().columnar());
  }
  const columnar::MergeRowOrder order =
      mapping.mapping_type == MappingType::kStacked
          ? columnar::MergeRowOrder(columnar::StackMergeOrder::stack(columnar_readers))
          : columnar::MergeRowOrder(columnar::ShuffleMergeOrder{
                std::move(mapping.new_doc_id_to_old_doc_addr), std::move(mapping.alive_bitsets)});
  VX_RETURN_IF_ERROR(columnar::merge_columnar(
      columnar_readers, extract_fast_field_required_columns(schema_), order, output));
  return {};
}

// Consumes the merger. Norms come first since the postings need them; the mapping is handed over
// last, after norms and old_to_new have been built from it.
Result<std::uint32_t> IndexMerger::write(SegmentSerializer serializer) && {
  SegmentDocIdMapping mapping = doc_id_mapping();
  if (std::optional<FieldNormsSerializer> norms = serializer.extract_fieldnorms_serializer()) {
    VX_RETURN_IF_ERROR(write_fieldnorms(std::move(*norms), mapping));
  }
  VX_ASSIGN_OR_RETURN(FileSlice norms_file,
                      serializer.segment().open_read(SegmentComponent::kFieldNorms));
  VX_ASSIGN_OR_RETURN(FieldNormReaders new_norms, FieldNormReaders::open(norms_file, max_doc_));
  const OldToNewDocIds old_to_new = old_to_new_doc_ids(mapping);
  VX_RETURN_IF_ERROR(write_postings(serializer.postings_serializer(), new_norms, old_to_new));
  VX_RETURN_IF_ERROR(write_storable_fields(serializer.store_writer()));
  VX_RETURN_IF_ERROR(write_fast_fields(serializer.fast_field_write(), std::move(mapping)));
  // Reached only when every step succeeded; an earlier error returns without this close.
  VX_RETURN_IF_ERROR(std::move(serializer).close());
  return max_doc_;
}

}  // namespace quarnel
