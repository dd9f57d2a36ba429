// SegmentReader: the opening order and the per-field reader cache. The cache lock is never held
// while a field is opened; two threads opening one field both succeed and the later insertion
// wins (the readers are equivalent).
#include "quarnel/src/reader/segment_reader.h"

#include <fmt/format.h>

#include <mutex>

#include "quarnel/common/debug_text.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// A damaged component names its file: the readers of its bytes do not know it.
QuarnelError in_component(QuarnelError error, const Segment& segment, SegmentComponent component) {
  return naming_file(std::move(error), segment.relative_path(component));
}

// A failure to open the file is passed on as it is; a failure to parse it gets the file's path
// added, as the parser sees only bytes.
Result<CompositeFile> open_composite(const Segment& segment, SegmentComponent component) {
  VX_ASSIGN_OR_RETURN(FileSlice file, segment.open_read(component));
  auto composite = CompositeFile::open(file);
  if (!composite) {
    return std::unexpected(
        in_component(QuarnelError(std::move(composite).error()), segment, component));
  }
  return std::move(*composite);
}

// An absent positions file reads as a composite without sub-files; one that exists must open
// and parse: a reader that took a failed open for an absent file would fail every later
// phrase or position query on that segment.
Result<CompositeFile> open_positions(const Segment& segment) {
  // The directory is asked directly because the next step needs its own error type to tell an
  // absent file from a failed open.
  auto file = segment.index().directory().open_read(
      segment.relative_path(SegmentComponent::kPositions));
  if (!file) {
    if (file.error().is_file_does_not_exist()) return CompositeFile::empty();
    return std::unexpected(QuarnelError(std::move(file).error()));
  }
  auto composite = CompositeFile::open(*file);
  if (!composite) {
    return std::unexpected(in_component(QuarnelError(std::move(composite).error()), segment,
                                        SegmentComponent::kPositions));
  }
  return std::move(*composite);
}

Result<std::optional<AliveBitSet>> open_delete_file(const Segment& segment) {
  // The metadata decides, not the presence of a file: without recorded deletes nothing is opened,
  // and the empty result means that every document is alive.
  if (!segment.meta().has_deletes()) return std::nullopt;
  VX_ASSIGN_OR_RETURN(FileSlice file, segment.open_read(SegmentComponent::kDelete));
  auto bytes = file.read_bytes();
  if (!bytes) return std::unexpected(QuarnelError(std::move(bytes).error()));
  VX_ASSIGN_OR_RETURN(AliveBitSet alive,
                      AliveBitSet::open(std::move(*bytes), segment.meta().max_doc(),
                                        segment.relative_path(SegmentComponent::kDelete)));
  return std::optional<AliveBitSet>(std::move(alive));
}

// An absent set means no restriction, not an empty set. Alive sets {0, 1, 3} and {1, 2, 3} give
// {1, 3}; one set alone is returned as it is; two absent ones leave the segment unrestricted.
std::optional<AliveBitSet> intersect_alive_bitset(std::optional<AliveBitSet> left,
                                                  std::optional<AliveBitSet> right) {
  if (left && right) return intersect_alive_bitsets(*left, *right);
  return left ? std::move(left) : std::move(right);
}

QuarnelError missing_sub_file(const char* what, const std::string& field_name) {
  return QuarnelError(DataCorruption::comment_only(fmt::format(
      "Failed to open field {}'s {} in the composite file. Has the schema been modified?",
      debug_str(field_name), what)));
}

}  // namespace

// Fills the reader piece by piece and drops it at the first error, so callers never see a
// half-opened one. Terms, postings and positions are opened only as composites here; a field's
// part is parsed on its first `inverted_index` call, and the document store in `get_store_reader`.
// Damage inside those can therefore surface after this has succeeded.
Result<SegmentReader> SegmentReader::open_with_custom_alive_set(
    const Segment& segment, std::optional<AliveBitSet> custom_alive_set) {
  SegmentReader reader;
  VX_ASSIGN_OR_RETURN(reader.termdict_composite_,
                      open_composite(segment, SegmentComponent::kTerms));
  VX_ASSIGN_OR_RETURN(reader.store_file_, segment.open_read(SegmentComponent::kStore));
  VX_ASSIGN_OR_RETURN(reader.postings_composite_,
                      open_composite(segment, SegmentComponent::kPostings));
  VX_ASSIGN_OR_RETURN(reader.positions_composite_, open_positions(segment));
  // The schema must be in place before the fast fields are opened, since their opener reads it
  // from the reader.
  reader.schema_ = segment.schema();
  VX_ASSIGN_OR_RETURN(FileSlice fast_file, segment.open_read(SegmentComponent::kFastFields));
  auto fast_fields = FastFieldReaders::open(fast_file, reader.schema_);
  if (!fast_fields) {
    return std::unexpected(
        in_component(std::move(fast_fields).error(), segment, SegmentComponent::kFastFields));
  }
  reader.fast_fields_readers_.emplace(std::move(*fast_fields));
  VX_ASSIGN_OR_RETURN(FileSlice fieldnorm_file, segment.open_read(SegmentComponent::kFieldNorms));
  auto fieldnorms = FieldNormReaders::open(fieldnorm_file, segment.meta().max_doc());
  if (!fieldnorms) {
    return std::unexpected(
        in_component(std::move(fieldnorms).error(), segment, SegmentComponent::kFieldNorms));
  }
  reader.fieldnorm_readers_.emplace(std::move(*fieldnorms));
  VX_ASSIGN_OR_RETURN(std::optional<AliveBitSet> deletes, open_delete_file(segment));
  // The custom set can only hide more documents; it cannot bring back a deleted one.
  reader.alive_bitset_opt_ =
      intersect_alive_bitset(std::move(deletes), std::move(custom_alive_set));
  reader.max_doc_ = segment.meta().max_doc();
  // This counts what both sets leave: of 10 documents, with 2 deleted and 3 others hidden by the
  // custom set, 5 remain. `max_doc_` stays 10, as document ids are not renumbered.
  reader.num_docs_ =
      reader.alive_bitset_opt_ ? reader.alive_bitset_opt_->num_alive_docs() : reader.max_doc_;
  // The opstamp comes from the metadata alone, so readers that differ only in their custom alive
  // set compare equal in a SearcherGeneration.
  reader.delete_opstamp_ = segment.meta().delete_opstamp();
  reader.segment_id_ = segment.id();
  return reader;
}

// For errors met while searching, where the failing bytes could belong to any of four files: the
// message lists all four instead of blaming one.
QuarnelError SegmentReader::naming_searched_files(QuarnelError error) const {
  const DataCorruption* corruption = error.get_if<DataCorruption>();
  const QuarnelError::IoError* io = error.get_if<QuarnelError::IoError>();
  // Corruption that already names its file passes through unchanged, and so does any error that is
  // neither corruption nor I/O.
  if ((corruption == nullptr || corruption->filepath) && io == nullptr) return error;
  const auto path = [&](SegmentComponent component) {
    return segment_component_path(segment_id_, component, 0);
  };
  const std::string files =
      fmt::format("read from {}, {}, {} or {}, one of which is damaged",
                  path(SegmentComponent::kTerms), path(SegmentComponent::kPostings),
                  path(SegmentComponent::kPositions), path(SegmentComponent::kFieldNorms));
  if (corruption != nullptr) {
    return DataCorruption::comment_only(fmt::format("{} ({})", corruption->comment, files));
  }
  const io::Error& cause = *io->error;
  // The kind and the OS error number are carried over, so code that tests them still works; only
  // the message grows.
  return io::Error(cause.kind(), fmt::format("{} ({})", cause.message(), files),
                   cause.os_errno());
}

std::vector<DocId> SegmentReader::doc_ids_alive() const {
  std::vector<DocId> docs;
  if (alive_bitset_opt_) {
    docs.reserve(alive_bitset_opt_->num_alive_docs());
    AliveDocIter alive = alive_bitset_opt_->iter_alive();
    while (std::optional<std::uint32_t> doc = alive.next()) docs.push_back(*doc);
    return docs;
  }
  // Without an alive set every id below `max_doc_` is listed: for 3 documents 0, 1, 2.
  docs.reserve(max_doc_);
  for (DocId doc = 0; doc < max_doc_; ++doc) docs.push_back(doc);
  return docs;
}

// Each call opens a separate reader over the same store file, with its own cache, so memory for
// cached blocks grows with the number of readers.
Result<StoreReader> SegmentReader::get_store_reader(std::size_t cache_num_blocks) const {
  auto reader = StoreReader::open(store_file_, cache_num_blocks);
  if (!reader) return std::unexpected(QuarnelError(std::move(reader).error()));
  return std::move(*reader);
}

Result<FieldNormReader> SegmentReader::get_fieldnorms_reader(Field field) const {
  auto found = fieldnorm_readers_->get_field(field);
  if (!found) {
    return std::unexpected(naming_file(
        std::move(found).error(),
        segment_component_path(segment_id_, SegmentComponent::kFieldNorms, 0)));
  }
  std::optional<FieldNormReader> reader = std::move(*found);
  // Norms that are missing are a schema error, since the field may have been indexed without them;
  // norms that cannot be read were reported above with the file's path.
  if (!reader) {
    return std::unexpected(QuarnelError::schema_error(fmt::format(
        "Field norm not found for field {}. Was the field set to record norm during indexing?",
        debug_str(schema_.get_field_name(field)))));
  }
  return std::move(*reader);
}

// Looks in the cache under a shared lock, so threads using fields already opened do not block each
// other. The inner scope must end before `open_inverted_index` is called: that method takes the
// same mutex exclusively and would deadlock.
Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::inverted_index(
    Field field) const {
  {
    std::shared_lock lock(inv_idx_reader_cache_->mutex);
    const auto found = inv_idx_reader_cache_->readers.find(field.field_id());
    if (found != inv_idx_reader_cache_->readers.end()) return found->second;
  }
  return open_inverted_index(field);
}

Result<std::shared_ptr<const InvertedIndexReader>> SegmentReader::open_inverted_index(
    Field field) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  const std::optional<IndexRecordOption> record_option = entry.get_index_record_option();
  const std::optional<FileSlice> postings_file = postings_composite_.open_read(field.field_id());
  // A field that is not indexed, or has no postings in this segment, is no error and gets an empty
  // reader. That reader is not cached; the next call builds another. Past this point the field has
  // postings, so a missing dictionary or positions part counts as corruption.
  if (!record_option || !postings_file) {
    return std::make_shared<const InvertedIndexReader>(
        InvertedIndexReader::empty(record_option.value_or(IndexRecordOption::kBasic)));
  }
  const auto in_file = [&](QuarnelError error, SegmentComponent component) {
    return std::unexpected(
        naming_file(std::move(error), segment_component_path(segment_id_, component, 0)));
  };
  const std::optional<FileSlice> terms_file = termdict_composite_.open_read(field.field_id());
  if (!terms_file) {
    return in_file(missing_sub_file("term dictionary", entry.name()), SegmentComponent::kTerms);
  }
  const std::optional<FileSlice> positions_file = positions_composite_.open_read(field.field_id());
  // A positions part is required whatever the field's record option is, so this check does not
  // look at the option.
  if (!positions_file) {
    return in_file(missing_sub_file("positions", entry.name()), SegmentComponent::kPositions);
  }

  // The dictionary opener reads and checks the type word at the end of the sub-file itself.
  auto termdict = TermDictionary::open(*terms_file);
  if (!termdict) {
    return in_file(QuarnelError(std::move(termdict).error()), SegmentComponent::kTerms);
  }
  // Must come before the split, which needs 8 bytes to cut off; exactly 8 means a token count
  // followed by no postings.
  if (postings_file->len() < 8) {
    return in_file(QuarnelError(io::Error::unexpected_eof()), SegmentComponent::kPostings);
  }
  auto [header, postings] = postings_file->split(8);
  auto header_bytes = header.read_bytes();
  if (!header_bytes) {
    return in_file(QuarnelError(std::move(header_bytes).error()), SegmentComponent::kPostings);
  }
  std::uint64_t total_num_tokens = 0;
  // Assembles the count with the lowest byte first, whatever the machine's byte order: bytes 44, 1
  // and six zeros give 44 + 256 = 300.
  for (std::size_t i = 0; i < 8; ++i) {
    total_num_tokens |= std::uint64_t{header_bytes->as_slice()[i]} << (8 * i);
  }
  // The terms' postings lie back to back, the last one ending the field's postings: a
  // dictionary and postings of different segments (a whole file of another one, checksum and
  // all) part here rather than answer for the wrong documents.
  // A last term info that cannot be read fails the lookups that reach it, as before.
  std::optional<std::uint64_t> postings_end = 0;
  // An empty dictionary keeps the expected end at 0, so it is accepted only with empty postings.
  if (termdict->num_terms() > 0) {
    auto last = termdict->term_info_from_ord(termdict->num_terms() - 1);
    postings_end = last ? std::optional(last->postings_range.end) : std::nullopt;
  }
  // The end is compared with the length after the token count: a last range ending at 120 needs a
  // sub-file of 128 bytes. Both files are named, because a mismatch does not tell which one is
  // wrong.
  if (postings_end && *postings_end != postings.len()) {
    return std::unexpected(QuarnelError(DataCorruption::comment_only(fmt::format(
        "the postings of field {} in {} end at byte {}, but its postings in {} hold {} bytes: "
        "one of the files is damaged or another segment's",
        debug_str(entry.name()), segment_component_path(segment_id_, SegmentComponent::kTerms, 0),
        *postings_end, segment_component_path(segment_id_, SegmentComponent::kPostings, 0),
        postings.len()))));
  }
  auto reader = std::make_shared<const InvertedIndexReader>(
      std::move(*termdict), std::move(postings), *positions_file, *record_option, total_num_tokens);
  // The exclusive lock is taken only for the insertion, after all reading is done. Only a reader
  // that opened fully gets here, so a failed open is tried again on the next call.
  std::unique_lock lock(inv_idx_reader_cache_->mutex);
  // Assignment replaces an entry another thread may have stored meanwhile; whoever holds the
  // replaced reader keeps it alive through its shared pointer.
  inv_idx_reader_cache_->readers[field.field_id()] = reader;
  return std::shared_ptr<const InvertedIndexReader>(std::move(reader));
}

}  // namespace quarnel
