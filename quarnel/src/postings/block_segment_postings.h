// BlockSegmentPostings: decodes one term's postings block by block (128 bit-packed documents
// with their frequencies, then a VInt tail), skips blocks through the skip data without
// decoding them, and bounds the BM25 scores of the current block. Opening checks the widths
// and counts against the term's bytes once, so that no later step can read outside them
// (doc/quarnel-postings.md). Shares the segment's bytes; a cursor belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quarnel/bitpacker/bp128.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/src/docset/doc_set.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/postings/skip.h"
#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/schema/index_record_option.h"

namespace quarnel {

// How a postings list reads term frequencies.
enum class FreqReadingOption : std::uint8_t { kNoFreq = 0, kSkipFreq = 1, kReadFreq = 2 };

class BlockSegmentPostings {
 public:
  // Over a term's postings bytes (its TermInfo range) with its document frequency, the
  // field's record option and the requested one already lowered to it; positioned on its
  // first block, decoded. Refused as invalid data: a skip length cut short ("Reach end of
  // buffer while reading VInt") or beyond the bytes, too few skip entries, a width above 32,
  // blocks beyond the bytes, a tail with too few VInts.
  [[nodiscard]] static io::Result<BlockSegmentPostings> open(std::uint32_t doc_freq,
                                                             OwnedBytes bytes,
                                                             IndexRecordOption record_option,
                                                             IndexRecordOption requested_option);
  // A term without documents: decoded, empty, past its end.
  static BlockSegmentPostings empty();

  // The current block's documents and frequencies (output_len of them).
  std::span<const DocId> docs() const { return doc_decoder_.output_array(); }
  std::span<const std::uint32_t> freqs() const { return freq_decoder_.output_array(); }
  // Entry i < 128 of the block; past the documents the doc entries are DOC_TERMINATED.
  DocId doc(std::size_t i) const { return doc_decoder_.output(i); }
  std::uint32_t freq(std::size_t i) const { return freq_decoder_.output(i); }
  const DocId* full_docs() const { return doc_decoder_.full_output(); }
  std::size_t block_len() const { return doc_decoder_.output_len(); }

  std::uint32_t doc_freq() const { return doc_freq_; }
  FreqReadingOption freq_reading_option() const { return freq_reading_option_; }
  const SkipReader& skip_reader() const { return skip_reader_; }
  DocId last_doc_in_block() const { return skip_reader_.last_doc_in_block(); }
  bool block_is_loaded() const { return block_loaded_; }
  // How many blocks this cursor (and the copies it was copied from) decoded: lets tests see
  // that skipping reads no block it skips.
  std::uint64_t num_decoded_blocks() const { return num_decoded_blocks_; }

  // The next block, decoded.
  void advance();
  // shallow_seek, then load_block.
  void seek(DocId target);
  // Moves the skip reader to the first block whose last document is >= target; decodes
  // nothing.
  void shallow_seek(DocId target);
  // Decodes the current block unless it is decoded.
  void load_block();
  // An upper bound of the BM25 scores of the current block, cached until the block changes
  // (except for an undecoded tail, which gives the weight's max_score()). A block stored
  // without a bound (block-max frequency 0) gives the weight itself, which no score exceeds;
  // a decoded tail is bounded over all its documents, with the frequencies term_freq reports
  // for them.
  float block_max_score(const FieldNormReader& fieldnorm_reader, const Bm25Weight& bm25_weight);

 private:
  BlockSegmentPostings(OwnedBytes data, std::uint32_t doc_freq, SkipReader skip_reader,
                       FreqReadingOption freq_reading_option);

  std::optional<float> block_max_score_cache_;
  bitpacker::BlockDecoder doc_decoder_;
  bitpacker::BlockDecoder freq_decoder_;
  SkipReader skip_reader_;
  OwnedBytes data_;
  std::uint32_t doc_freq_;
  bool block_loaded_ = false;
  std::uint64_t num_decoded_blocks_ = 0;
  FreqReadingOption freq_reading_option_;
};

}  // namespace quarnel
