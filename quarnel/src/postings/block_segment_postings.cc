// BlockSegmentPostings. The open-time check walks the skip entries once (they are few: one per
// 128 documents) so that the blocks it admits are all inside the term's bytes.
#include "quarnel/src/postings/block_segment_postings.h"

#include <string>

#include <fmt/format.h>

#include "quarnel/common/vint.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

io::Error damaged(std::string text) {
  return io::Error::invalid_data("damaged postings: " + std::move(text));
}

// Counts the VInts that end in `bytes` from `pos`, up to `wanted`; `pos` moves past them.
std::size_t count_vints(std::span<const std::uint8_t> bytes, std::size_t& pos, std::size_t wanted) {
  std::size_t found = 0;
  while (found < wanted && pos < bytes.size()) {
    if ((bytes[pos++] & 0x80) != 0) ++found;
  }
  return found;
}

// The checks that make every later block load stay inside the term's bytes.
io::Result<void> check_term(std::uint32_t doc_freq, const OwnedBytes& skip_data,
                            const OwnedBytes& data, IndexRecordOption option,
                            FreqReadingOption freq_reading_option) {
  const std::uint64_t num_blocks = doc_freq / 128;
  const std::size_t entry_len = skip_entry_len(option);
  if (skip_data.len() < num_blocks * entry_len) {
    return std::unexpected(damaged(fmt::format("{} skip bytes cannot hold {} entries of {} bytes",
                                               skip_data.len(), num_blocks, entry_len)));
  }
  std::uint64_t block_bytes = 0;
  for (std::uint64_t b = 0; b < num_blocks; ++b) {
    const std::uint8_t* entry = skip_data.data() + b * entry_len;
    const std::uint32_t doc_bits = entry[4] & 0x3F;
    const std::uint32_t tf_bits = option == IndexRecordOption::kBasic ? 0 : entry[5];
    if (doc_bits > 32 || tf_bits > 32) {
      return std::unexpected(damaged(fmt::format("block {} has bit widths {} and {}", b,
                                                 doc_bits, tf_bits)));
    }
    block_bytes += 16 * std::uint64_t{doc_bits + tf_bits};
  }
  if (block_bytes > data.len()) {
    return std::unexpected(damaged(fmt::format("{} blocks need {} bytes but {} remain", num_blocks,
                                               block_bytes, data.len())));
  }
  const std::size_t tail = doc_freq % 128;
  const std::span<const std::uint8_t> tail_bytes =
      data.as_slice().subspan(static_cast<std::size_t>(block_bytes));
  std::size_t pos = 0;
  if (count_vints(tail_bytes, pos, tail) < tail) {
    return std::unexpected(damaged(fmt::format("the tail holds fewer than {} documents", tail)));
  }
  if (freq_reading_option == FreqReadingOption::kReadFreq && pos < tail_bytes.size() &&
      count_vints(tail_bytes, pos, tail) < tail) {
    return std::unexpected(damaged(fmt::format("the tail holds fewer than {} frequencies", tail)));
  }
  return {};
}

}  // namespace

BlockSegmentPostings::BlockSegmentPostings(OwnedBytes data, std::uint32_t doc_freq,
                                           SkipReader skip_reader,
                                           FreqReadingOption freq_reading_option)
    : doc_decoder_(bitpacker::BlockDecoder::with_val(DOC_TERMINATED)),
      freq_decoder_(bitpacker::BlockDecoder::with_val(1)),
      skip_reader_(std::move(skip_reader)),
      data_(std::move(data)),
      doc_freq_(doc_freq),
      freq_reading_option_(freq_reading_option) {}

io::Result<BlockSegmentPostings> BlockSegmentPostings::open(std::uint32_t doc_freq,
                                                            OwnedBytes bytes,
                                                            IndexRecordOption record_option,
                                                            IndexRecordOption requested_option) {
  OwnedBytes skip_data;
  OwnedBytes data = std::move(bytes);
  IndexRecordOption option = record_option;
  if (doc_freq >= 128) {
    VX_ASSIGN_OR_RETURN(const std::uint64_t skip_len, VInt::deserialize(data));
    if (skip_len > data.len()) {
      return std::unexpected(damaged(
          fmt::format("skip data of {} bytes but {} bytes remain", skip_len, data.len())));
    }
    auto [skip, rest] = data.split(static_cast<std::size_t>(skip_len));
    skip_data = std::move(skip);
    data = std::move(rest);
    // 8 bytes is the smallest entry with frequencies: less means a term written without them
    // (the non-text terms of a JSON field).
    if (skip_len < 8 * std::uint64_t{doc_freq / 128}) option = IndexRecordOption::kBasic;
  }
  FreqReadingOption freq_reading_option = FreqReadingOption::kReadFreq;
  if (option == IndexRecordOption::kBasic) {
    freq_reading_option = FreqReadingOption::kNoFreq;
  } else if (requested_option == IndexRecordOption::kBasic) {
    freq_reading_option = FreqReadingOption::kSkipFreq;
  }
  VX_RETURN_IF_ERROR(check_term(doc_freq, skip_data, data, option, freq_reading_option));
  BlockSegmentPostings postings(std::move(data), doc_freq,
                                SkipReader(std::move(skip_data), doc_freq, option),
                                freq_reading_option);
  postings.load_block();
  return postings;
}

BlockSegmentPostings BlockSegmentPostings::empty() {
  BlockSegmentPostings postings(OwnedBytes::empty(), 0, SkipReader::terminated(),
                                FreqReadingOption::kNoFreq);
  postings.block_loaded_ = true;
  return postings;
}

void BlockSegmentPostings::load_block() {
  if (block_loaded_) return;
  const BlockInfo& info = skip_reader_.block_info();
  const DocId base = skip_reader_.last_doc_in_previous_block();
  ++num_decoded_blocks_;
  if (info.bit_packed) {
    const std::span<const std::uint8_t> bytes = data_.as_slice().subspan(skip_reader_.byte_offset());
    std::size_t consumed = 0;
    if (info.strict_delta_encoded) {
      // Before a term's first block there is no document: start from -1.
      consumed = doc_decoder_.uncompress_block_strictly_sorted(
          bytes, base == 0 ? 0xFFFFFFFFu : base, info.doc_num_bits);
    } else {
      consumed = doc_decoder_.uncompress_block_sorted(bytes, base, info.doc_num_bits);
    }
    if (freq_reading_option_ == FreqReadingOption::kReadFreq) {
      freq_decoder_.uncompress_block_unsorted(bytes.subspan(consumed), info.tf_num_bits,
                                              info.strict_delta_encoded);
    }
  } else if (info.num_docs == 0) {
    doc_decoder_.fill(DOC_TERMINATED);
    doc_decoder_.set_output_len(0);
  } else {
    const std::span<const std::uint8_t> bytes = data_.as_slice().subspan(skip_reader_.byte_offset());
    const std::size_t consumed =
        doc_decoder_.uncompress_vint_sorted(bytes, base, info.num_docs, DOC_TERMINATED);
    if (freq_reading_option_ == FreqReadingOption::kReadFreq && consumed < bytes.size()) {
      freq_decoder_.uncompress_vint_unsorted(bytes.subspan(consumed), info.num_docs,
                                             DOC_TERMINATED);
    }
  }
  block_loaded_ = true;
}

void BlockSegmentPostings::advance() {
  skip_reader_.advance();
  block_loaded_ = false;
  block_max_score_cache_.reset();
  load_block();
}

void BlockSegmentPostings::shallow_seek(DocId target) {
  if (skip_reader_.seek(target)) {
    block_loaded_ = false;
    block_max_score_cache_.reset();
  }
}

void BlockSegmentPostings::seek(DocId target) {
  shallow_seek(target);
  load_block();
}

float BlockSegmentPostings::block_max_score(const FieldNormReader& fieldnorm_reader,
                                            const Bm25Weight& bm25_weight) {
  if (block_max_score_cache_) return *block_max_score_cache_;
  const BlockInfo& info = skip_reader_.block_info();
  if (info.bit_packed) {
    // A stored frequency of 0 records no bound (a field without norms, or a term stored
    // without frequencies). max_score() assumes a frequency no larger than the field length,
    // which a field without norms (scored at length 1) does not keep to; the weight itself
    // bounds every score, since tf / (tf + norm) <= 1.
    const float score = info.block_wand_term_freq == 0
                            ? bm25_weight.weight()
                            : bm25_weight.score(info.block_wand_fieldnorm_id,
                                                info.block_wand_term_freq);
    block_max_score_cache_ = score;
    return score;
  }
  if (!block_loaded_) return bm25_weight.max_score();
  // Every document of the tail counts, with the frequency term_freq gives it (the decoder's
  // 1s when the tail stores none) and the norm the scorer gives it: a document past the
  // segment's end in a damaged tail is bounded as it will be scored, so the scorer still goes
  // on to it and the collector reports the damage.
  const std::size_t len = doc_decoder_.output_len();
  float best = 0.0f;
  for (std::size_t i = 0; i < len; ++i) {
    const float score = bm25_weight.score(
        fieldnorm_reader.scoring_fieldnorm_id(doc_decoder_.output(i)), freq_decoder_.output(i));
    if (i == 0 || score > best) best = score;
  }
  block_max_score_cache_ = best;
  return best;
}

}  // namespace quarnel
