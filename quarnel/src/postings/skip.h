// The skip data of a term with at least 128 documents: one entry per full block of 128
// (last document u32, doc width | 0x40, then with frequencies the tf width, the tf sum when
// positions are recorded, and the block-max field norm id and term frequency), written by
// SkipSerializer and walked by SkipReader, which knows where each block starts and how many
// positions precede it (doc/quarnel-postings.md). Both belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "quarnel/common/owned_bytes.h"
#include "quarnel/src/docset/doc_set.h"
#include "quarnel/src/schema/index_record_option.h"

namespace quarnel {

// The width byte's mark of strictly increasing deltas.
inline constexpr std::uint8_t kStrictDeltaFlag = 0x40;

// The size of one skip entry for a record option: 5, 8 or 12 bytes.
constexpr std::size_t skip_entry_len(IndexRecordOption option) {
  switch (option) {
    case IndexRecordOption::kBasic:
      return 5;
    case IndexRecordOption::kWithFreqs:
      return 8;
    case IndexRecordOption::kWithFreqsAndPositions:
      return 12;
  }
  return 5;
}

class SkipSerializer {
 public:
  void write_doc(DocId last_doc, std::uint8_t doc_num_bits);
  void write_term_freq(std::uint8_t tf_num_bits) { buffer_.push_back(tf_num_bits); }
  void write_total_term_freq(std::uint32_t tf_sum);
  // The term frequency is stored capped at 255.
  void write_blockwand_max(std::uint8_t fieldnorm_id, std::uint32_t term_freq);

  std::span<const std::uint8_t> data() const { return buffer_; }
  void clear() { buffer_.clear(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

// What the skip reader knows of its current block.
struct BlockInfo {
  // A full block of 128 bit-packed documents; otherwise the VInt tail of num_docs documents.
  bool bit_packed = false;
  std::uint8_t doc_num_bits = 0;
  bool strict_delta_encoded = false;
  std::uint8_t tf_num_bits = 0;
  std::uint32_t tf_sum = 0;
  std::uint8_t block_wand_fieldnorm_id = 0;
  std::uint32_t block_wand_term_freq = 0;
  std::uint32_t num_docs = 0;
};

class SkipReader {
 public:
  // After the last block.
  static constexpr std::size_t kTerminatedByteOffset = std::numeric_limits<std::size_t>::max();

  // Over a term's skip entries (empty below 128 documents), whose B = doc_freq / 128 whole
  // entries of the option's size the caller has checked are there.
  SkipReader(OwnedBytes data, std::uint32_t doc_freq, IndexRecordOption skip_info);
  // A reader past its end (the empty postings).
  static SkipReader terminated();

  // Moves to the first block whose last document is >= target; whether it moved.
  bool seek(DocId target);
  // Leaves the current block.
  void advance();

  DocId last_doc_in_block() const { return last_doc_in_block_; }
  DocId last_doc_in_previous_block() const { return last_doc_in_previous_block_; }
  std::size_t byte_offset() const { return byte_offset_; }
  std::uint64_t position_offset() const { return position_offset_; }
  std::uint32_t remaining_docs() const { return remaining_docs_; }
  const BlockInfo& block_info() const { return block_info_; }

 private:
  SkipReader() = default;
  void read_block_info();

  OwnedBytes owned_read_;
  std::size_t byte_offset_ = 0;
  std::uint64_t position_offset_ = 0;
  DocId last_doc_in_block_ = DOC_TERMINATED;
  DocId last_doc_in_previous_block_ = 0;
  std::uint32_t remaining_docs_ = 0;
  BlockInfo block_info_;
  IndexRecordOption skip_info_ = IndexRecordOption::kBasic;
};

}  // namespace quarnel
