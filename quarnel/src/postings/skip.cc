// SkipSerializer and SkipReader. See skip.h.
#include "quarnel/src/postings/skip.h"

#include <algorithm>

#include "src/util/error.h"

namespace quarnel {

namespace {

void push_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Low byte first whatever the host's byte order, so 0x01020304 is stored as 04 03 02 01;
  // load_u32 must mirror this order.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A stored 255 stands for 255 or more.
std::uint32_t read_block_max_term_freq(std::uint8_t stored) {
  // The writer caps at 255, so the true maximum is lost from there on. Widening it to the largest
  // u32 keeps the value an upper bound; 254 and below are exact.
  return stored == 255 ? 4294967295u : stored;
}

}  // namespace

void SkipSerializer::write_doc(DocId last_doc, std::uint8_t doc_num_bits) {
  push_u32(buffer_, last_doc);
  // The flag shares the byte with the width: 7 bits is stored as 0x47. Reading masks with 0x3F, so
  // a width must stay below 64.
  buffer_.push_back(static_cast<std::uint8_t>(doc_num_bits | kStrictDeltaFlag));
}

void SkipSerializer::write_total_term_freq(std::uint32_t tf_sum) { push_u32(buffer_, tf_sum); }

void SkipSerializer::write_blockwand_max(std::uint8_t fieldnorm_id, std::uint32_t term_freq) {
  buffer_.push_back(fieldnorm_id);
  buffer_.push_back(static_cast<std::uint8_t>(std::min<std::uint32_t>(term_freq, 255)));
}

SkipReader::SkipReader(OwnedBytes data, std::uint32_t doc_freq, IndexRecordOption skip_info)
    : owned_read_(std::move(data)), remaining_docs_(doc_freq), skip_info_(skip_info) {
  if (doc_freq < 128) {
    // With no entry to read, the tail's last document is unknown. DOC_TERMINATED makes seek stay
    // on this block for any valid target.
    last_doc_in_block_ = DOC_TERMINATED;
    block_info_ = BlockInfo{.num_docs = doc_freq};
  } else {
    read_block_info();
  }
}

SkipReader SkipReader::terminated() {
  SkipReader reader;
  reader.byte_offset_ = kTerminatedByteOffset;
  return reader;
}

void SkipReader::read_block_info() {
  const std::size_t len = skip_entry_len(skip_info_);
  VX_INVARIANT(owned_read_.len() >= len, "a skip entry runs past the skip data");
  const std::uint8_t* entry = owned_read_.data();
  last_doc_in_block_ = load_u32(entry);
  BlockInfo info;
  info.bit_packed = true;
  info.doc_num_bits = entry[4] & 0x3F;
  info.strict_delta_encoded = (entry[4] & kStrictDeltaFlag) != 0;
  switch (skip_info_) {
    case IndexRecordOption::kBasic:
      break;
    case IndexRecordOption::kWithFreqs:
      info.tf_num_bits = entry[5];
      info.block_wand_fieldnorm_id = entry[6];
      info.block_wand_term_freq = read_block_max_term_freq(entry[7]);
      break;
    case IndexRecordOption::kWithFreqsAndPositions:
      info.tf_num_bits = entry[5];
      info.tf_sum = load_u32(entry + 6);
      info.block_wand_fieldnorm_id = entry[10];
      info.block_wand_term_freq = read_block_max_term_freq(entry[11]);
      break;
  }
  block_info_ = info;
  // Consumes the entry, so the next call starts at the following block's.
  owned_read_.advance(len);
}

void SkipReader::advance() {
  if (!block_info_.bit_packed) {
    remaining_docs_ = 0;
    byte_offset_ = kTerminatedByteOffset;
    last_doc_in_previous_block_ = last_doc_in_block_;
    last_doc_in_block_ = DOC_TERMINATED;
    block_info_ = BlockInfo{.num_docs = 0};
    return;
  }
  remaining_docs_ -= 128;
  // 128 values of b bits fill 16 * b bytes: widths 5 and 3 move the offset by 128. This and the
  // position sum need the old block_info_, so they come before read_block_info replaces it.
  byte_offset_ += 16 * (std::size_t{block_info_.doc_num_bits} + block_info_.tf_num_bits);
  position_offset_ += block_info_.tf_sum;
  last_doc_in_previous_block_ = last_doc_in_block_;
  // A count of 300 goes 300, 172, then a tail of 44. A count of 256 ends on a tail of 0 documents,
  // and one more advance is needed to reach kTerminatedByteOffset.
  if (remaining_docs_ >= 128) {
    read_block_info();
  } else {
    last_doc_in_block_ = DOC_TERMINATED;
    block_info_ = BlockInfo{.num_docs = remaining_docs_};
  }
}

bool SkipReader::seek(DocId target) {
  // An equal target is still inside the current block, so nothing moves.
  if (last_doc_in_block_ >= target) return false;
  // A target above DOC_TERMINATED is outside the contract; it stops at the end all the same.
  while (last_doc_in_block_ < target && byte_offset_ != kTerminatedByteOffset) advance();
  return true;
}

}  // namespace quarnel
