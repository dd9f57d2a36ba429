// InvertedIndexReader: one field's inverted index in one segment: its term dictionary, its
// postings data (after the field's 8-byte token count) and its positions, with the record
// option the field was indexed with. It opens a term's postings, never reading outside the
// field's sub-files. Immutable; shared by reference count between the searches of a segment.
#pragma once

#include <cstdint>
#include <optional>

#include "quarnel/common/file_slice.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/postings/block_segment_postings.h"
#include "quarnel/src/postings/segment_postings.h"
#include "quarnel/src/schema/index_record_option.h"
#include "quarnel/src/schema/term.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"
#include "quarnel/src/termdict/term_info.h"

namespace quarnel {

class InvertedIndexReader {
 public:
  InvertedIndexReader(TermDictionary termdict, FileSlice postings_file_slice,
                      FileSlice positions_file_slice, IndexRecordOption record_option,
                      std::uint64_t total_num_tokens)
      : termdict_(std::move(termdict)),
        postings_file_slice_(std::move(postings_file_slice)),
        positions_file_slice_(std::move(positions_file_slice)),
        record_option_(record_option),
        total_num_tokens_(total_num_tokens) {}
  // No term, no postings, no positions, no token.
  static InvertedIndexReader empty(IndexRecordOption record_option);

  const TermDictionary& terms() const { return termdict_; }
  std::uint64_t total_num_tokens() const { return total_num_tokens_; }
  IndexRecordOption record_option() const { return record_option_; }

  // The term's info (looked up by its value bytes), none when absent; a damaged entry is IoError.
  [[nodiscard]] Result<std::optional<TermInfo>> get_term_info(const Term& term) const;
  // The term's document frequency, deleted documents included; 0 when absent.
  [[nodiscard]] Result<std::uint32_t> doc_freq(const Term& term) const;

  // None when the term is absent.
  [[nodiscard]] Result<std::optional<SegmentPostings>> read_postings(
      const Term& term, IndexRecordOption option) const;
  // The postings with at most `option` (lowered to the field's record option): positions only
  // when both have them. A range outside the field's sub-files is DataCorruption; undecodable
  // bytes are IoError.
  [[nodiscard]] Result<SegmentPostings> read_postings_from_terminfo(const TermInfo& term_info,
                                                                    IndexRecordOption option) const;
  [[nodiscard]] Result<BlockSegmentPostings> read_block_postings_from_terminfo(
      const TermInfo& term_info, IndexRecordOption option) const;

 private:
  TermDictionary termdict_;
  FileSlice postings_file_slice_;
  FileSlice positions_file_slice_;
  IndexRecordOption record_option_;
  std::uint64_t total_num_tokens_;
};

}  // namespace quarnel
