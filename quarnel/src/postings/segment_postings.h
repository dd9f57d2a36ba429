// SegmentPostings: the Postings cursor over one term in one segment, one document per step,
// over a BlockSegmentPostings and, when positions were asked for and recorded, a
// PositionReader. Shares the segment's bytes; copies move independently; a cursor belongs to
// one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quarnel/src/docset/postings.h"
#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/positions/position_reader.h"
#include "quarnel/src/postings/block_segment_postings.h"

namespace quarnel {

class SegmentPostings final : public Postings {
 public:
  // Postings of no document: at DOC_TERMINATED, doc_freq 0, no positions, block bound 0.
  static SegmentPostings empty();
  static SegmentPostings from_block_postings(BlockSegmentPostings block_cursor,
                                             std::optional<PositionReader> position_reader) {
    return SegmentPostings(std::move(block_cursor), std::move(position_reader));
  }

  DocId advance() override {
    if (cur_ == 127) {
      cur_ = 0;
      block_cursor_.advance();
    } else {
      ++cur_;
    }
    return doc();
  }
  DocId seek(DocId target) override;
  DocId doc() const override { return block_cursor_.doc(cur_); }
  std::uint32_t size_hint() const override { return block_cursor_.doc_freq(); }

  std::uint32_t term_freq() const override { return block_cursor_.freq(cur_); }
  void append_positions_with_offset(std::uint32_t offset,
                                    std::vector<std::uint32_t>& output) override;

  // Documents of the term, deleted ones included.
  std::uint32_t doc_freq() const { return block_cursor_.doc_freq(); }
  // The alive documents from the current one on, counted on a copy: this cursor stays.
  std::uint32_t doc_freq_given_deletes(const AliveBitSet& alive_bitset) const;

  BlockSegmentPostings& block_cursor() { return block_cursor_; }
  const BlockSegmentPostings& block_cursor() const { return block_cursor_; }
  bool has_positions() const { return position_reader_.has_value(); }

 private:
  SegmentPostings(BlockSegmentPostings block_cursor, std::optional<PositionReader> position_reader)
      : block_cursor_(std::move(block_cursor)), position_reader_(std::move(position_reader)) {}

  BlockSegmentPostings block_cursor_;
  std::optional<PositionReader> position_reader_;
  std::size_t cur_ = 0;
};

}  // namespace quarnel
