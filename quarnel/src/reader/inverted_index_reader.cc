// InvertedIndexReader: term lookups and postings opening, bounds-checked against the field's
// sub-files. Thread-safe (immutable).
#include "quarnel/src/reader/inverted_index_reader.h"

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

namespace {

// Term infos come from the segment's own dictionary; a range past the sub-file can only be
// damage, and slicing out of range would be a caller error, so it is refused first.
Result<OwnedBytes> read_range(const FileSlice& slice, ByteRange range, const char* what) {
  // An empty range is accepted, even at the very end: 10..10 in a 10-byte sub-file passes and
  // 4..12 is refused. The start needs no length check of its own, because start <= end <= length
  // follows from the two tests.
  if (range.start > range.end || range.end > slice.len()) {
    return std::unexpected(QuarnelError(DataCorruption::comment_only(
        fmt::format("term info {} range {}..{} lies outside the field's {} bytes", what,
                    range.start, range.end, slice.len()))));
  }
  auto bytes = slice.read_bytes_slice(range);
  if (!bytes) return std::unexpected(QuarnelError(std::move(bytes).error()));
  return std::move(*bytes);
}

}  // namespace

// Lookups on this reader take the ordinary path and find no term, so a field without postings
// needs no null case in callers. Its token count of 0 adds nothing to sums over segments.
InvertedIndexReader InvertedIndexReader::empty(IndexRecordOption record_option) {
  return InvertedIndexReader(TermDictionary::empty(), FileSlice::empty(), FileSlice::empty(),
                             record_option, 0);
}

Result<std::optional<TermInfo>> InvertedIndexReader::get_term_info(const Term& term) const {
  auto info = termdict_.get(term.serialized_value_bytes());
  if (!info) return std::unexpected(QuarnelError(std::move(info).error()));
  return *info;
}

Result<std::uint32_t> InvertedIndexReader::doc_freq(const Term& term) const {
  VX_ASSIGN_OR_RETURN(std::optional<TermInfo> info, get_term_info(term));
  return info ? info->doc_freq : 0;
}

Result<std::optional<SegmentPostings>> InvertedIndexReader::read_postings(
    const Term& term, IndexRecordOption option) const {
  VX_ASSIGN_OR_RETURN(std::optional<TermInfo> info, get_term_info(term));
  // An absent term is a success holding nothing; only a failed lookup or failed opening is an
  // error.
  if (!info) return std::nullopt;
  VX_ASSIGN_OR_RETURN(SegmentPostings postings, read_postings_from_terminfo(*info, option));
  return std::optional<SegmentPostings>(std::move(postings));
}

Result<SegmentPostings> InvertedIndexReader::read_postings_from_terminfo(
    const TermInfo& term_info, IndexRecordOption option) const {
  // The lowered option also decides whether positions are touched: a field indexed without
  // positions but asked for them yields postings with an empty position reader, not an error.
  const IndexRecordOption effective = downgrade(record_option_, option);
  VX_ASSIGN_OR_RETURN(BlockSegmentPostings block_postings,
                      read_block_postings_from_terminfo(term_info, effective));
  std::optional<PositionReader> position_reader;
  // Positions are read only when they will be used, so damage in them does not affect searches
  // that need frequencies alone.
  if (effective == IndexRecordOption::kWithFreqsAndPositions) {
    VX_ASSIGN_OR_RETURN(OwnedBytes positions,
                        read_range(positions_file_slice_, term_info.positions_range, "positions"));
    auto reader = PositionReader::open(std::move(positions));
    if (!reader) return std::unexpected(QuarnelError(std::move(reader).error()));
    position_reader.emplace(std::move(*reader));
  }
  return SegmentPostings::from_block_postings(std::move(block_postings),
                                              std::move(position_reader));
}

// Callers may pass any option, since it is lowered here as well; for a call from
// `read_postings_from_terminfo` the second lowering changes nothing. The field's own option goes
// along beside the lowered one, because the bytes were written with the former whatever the caller
// wants decoded.
Result<BlockSegmentPostings> InvertedIndexReader::read_block_postings_from_terminfo(
    const TermInfo& term_info, IndexRecordOption option) const {
  // The range counts from the first byte after the field's 8-byte token count, which
  // `SegmentReader::open_inverted_index` has already split off.
  VX_ASSIGN_OR_RETURN(OwnedBytes postings,
                      read_range(postings_file_slice_, term_info.postings_range, "postings"));
  // The skip data's length decides whether the term was written with frequencies.
  auto block_postings = BlockSegmentPostings::open(
      term_info.doc_freq, std::move(postings), record_option_, downgrade(record_option_, option));
  if (!block_postings) return std::unexpected(QuarnelError(std::move(block_postings).error()));
  return std::move(*block_postings);
}

}  // namespace quarnel
