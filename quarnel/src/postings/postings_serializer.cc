// PostingsSerializer, FieldSerializer and InvertedIndexSerializer. See postings_serializer.h.
#include "quarnel/src/postings/postings_serializer.h"

#include <algorithm>

#include "quarnel/common/binary_serializable.h"
#include "quarnel/common/vint.h"
#include "src/util/error.h"

namespace quarnel {

// Writes an inverted index term by term: full blocks of 128 documents are packed in memory with
// one skip entry each, and the remainder follows as VInts when the term closes. Within a field the
// calls run new_term, write_doc per document, close_term, and at last close. None of a term's
// postings reach the output before close_term, so the byte counts read before and after it give
// the range stored in the term dictionary.
PostingsSerializer::PostingsSerializer(Write& output, float avg_fieldnorm, IndexRecordOption mode,
                                       std::optional<FieldNormReader> fieldnorm_reader)
    : output_write_(&output),
      mode_(mode),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      avg_fieldnorm_(avg_fieldnorm) {}

void PostingsSerializer::new_term(std::uint32_t term_doc_freq, bool record_term_freq) {
  block_len_ = 0;
  last_doc_id_encoded_ = 0;
  postings_write_.clear();
  skip_write_.clear();
  bm25_weight_.reset();
  // Both the field's option and the caller must ask for frequencies, so terms of one field may
  // differ in whether they carry them.
  term_has_freq_ = has_freq(mode_) && record_term_freq;
  if (!term_has_freq_ || !fieldnorm_reader_) return;
  const std::uint32_t num_docs = fieldnorm_reader_->num_docs();
  // new_field divides by this same count, so with 0 documents the average is not finite; returning
  // here keeps it out of the weight.
  if (num_docs == 0) return;
  bm25_weight_ = Bm25Weight::for_one_term_without_explain(term_doc_freq, num_docs, avg_fieldnorm_);
}

// Relies on a free slot on entry, which holds because a block is written and emptied as soon as it
// fills. The frequency is buffered even when the term has none to write; write_block and
// close_term then ignore it.
void PostingsSerializer::write_doc(DocId doc, std::uint32_t term_freq) {
  block_doc_ids_[block_len_] = doc;
  block_term_freqs_[block_len_] = term_freq;
  if (++block_len_ == POSTINGS_BLOCK_LEN) write_block();
}

void PostingsSerializer::write_block() {
  using Values = std::span<const std::uint32_t, POSTINGS_BLOCK_LEN>;
  // The term's first block has no previous document: its first delta is the document itself.
  const std::uint32_t previous = last_doc_id_encoded_ == 0 ? 0xFFFFFFFFu : last_doc_id_encoded_;
  // 0 can stand for "no earlier block" because a full block of 128 strictly increasing documents
  // ends at 127 or higher.
  const bitpacker::EncodedBlock docs =
      block_encoder_.compress_block_strictly_sorted(Values(block_doc_ids_), previous);
  last_doc_id_encoded_ = block_doc_ids_[POSTINGS_BLOCK_LEN - 1];
  skip_write_.write_doc(last_doc_id_encoded_, docs.num_bits);
  postings_write_.insert(postings_write_.end(), docs.bytes.begin(), docs.bytes.end());
  if (term_has_freq_) {
    const bitpacker::EncodedBlock freqs =
        block_encoder_.compress_block_minus_one(Values(block_term_freqs_));
    postings_write_.insert(postings_write_.end(), freqs.bytes.begin(), freqs.bytes.end());
    skip_write_.write_term_freq(freqs.num_bits);
    if (has_positions(mode_)) {
      // Equals the number of position gaps handed over for this block, since
      // FieldSerializer::write_doc insists on term_freq gaps per document.
      std::uint32_t sum = 0;
      for (const std::uint32_t tf : block_term_freqs_) sum += tf;
      skip_write_.write_total_term_freq(sum);
    }
    std::uint8_t best_id = 0;
    std::uint32_t best_tf = 0;
    if (bm25_weight_ && fieldnorm_reader_) {
      // Starts below zero so that the block's first document replaces it even with a factor of 0.
      float best = -1.0f;
      for (std::size_t i = 0; i < POSTINGS_BLOCK_LEN; ++i) {
        const std::uint8_t id = fieldnorm_reader_->fieldnorm_id(block_doc_ids_[i]);
        const float factor = bm25_weight_->tf_factor(id, block_term_freqs_[i]);
        // Ties go to the later document.
        if (factor >= best) {
          best = factor;
          best_id = id;
          best_tf = block_term_freqs_[i];
        }
      }
    }
    // Without a weight the pair stays 0, 0 but is still written, so the skip entries of a term
    // with frequencies all have the same fields.
    skip_write_.write_blockwand_max(best_id, best_tf);
  }
  block_len_ = 0;
}

io::Result<void> PostingsSerializer::close_term(std::uint32_t doc_freq) {
  if (block_len_ > 0) {
    // The tail's deltas start from the last packed document, or from 0 if no block was filled.
    // Documents 5 and 9 alone give 5 and 4; for documents 0 to 129 the block ends at 127 and the
    // tail holds 1 and 1. All deltas come before all frequencies.
    DocId previous = last_doc_id_encoded_;
    for (std::size_t i = 0; i < block_len_; ++i) {
      VInt::serialize_into_vec(block_doc_ids_[i] - previous, postings_write_);
      previous = block_doc_ids_[i];
    }
    if (term_has_freq_) {
      for (std::size_t i = 0; i < block_len_; ++i) {
        VInt::serialize_into_vec(block_term_freqs_[i], postings_write_);
      }
    }
    block_len_ = 0;
  }
  // Exactly the terms with a full block have skip data, provided doc_freq matches the number of
  // write_doc calls. At 127 there is only a tail; at 128 there is one block and no tail.
  if (doc_freq >= POSTINGS_BLOCK_LEN) {
    const std::span<const std::uint8_t> skip = skip_write_.data();
    // The length goes first because the blocks follow the skip data with nothing else to mark the
    // boundary.
    VX_RETURN_IF_ERROR(VInt::serialize(skip.size(), output_write_));
    VX_RETURN_IF_ERROR(output_write_.write_all(skip));
  }
  VX_RETURN_IF_ERROR(output_write_.write_all(postings_write_));
  skip_write_.clear();
  postings_write_.clear();
  bm25_weight_.reset();
  last_doc_id_encoded_ = 0;
  return {};
}

io::Result<void> FieldSerializer::new_term(std::span<const std::uint8_t> term,
                                           std::uint32_t term_doc_freq, bool record_term_freq) {
  VX_INVARIANT(!term_open_, kTermStillOpenText);
  // Taken before anything is written for the term; close_term moves only the end of each range.
  const std::uint64_t postings_start = postings_serializer_->written_bytes();
  const std::uint64_t positions_start =
      positions_serializer_opt_ ? positions_serializer_opt_->written_bytes() : 0;
  VX_RETURN_IF_ERROR(term_dictionary_builder_.insert_key(term));
  term_open_ = true;
  current_term_info_ = TermInfo{
      .doc_freq = 0,
      .postings_range = ByteRange{postings_start, postings_start},
      .positions_range = ByteRange{positions_start, positions_start},
  };
  // term_doc_freq serves the BM25 weight alone; the stored doc_freq is counted in write_doc.
  postings_serializer_->new_term(term_doc_freq, record_term_freq);
  return {};
}

void FieldSerializer::write_doc(DocId doc, std::uint32_t term_freq,
                                std::span<const std::uint32_t> position_deltas) {
  ++current_term_info_.doc_freq;
  postings_serializer_->write_doc(doc, term_freq);
  if (positions_serializer_opt_) {
    VX_INVARIANT(position_deltas.size() == term_freq,
                 "a document's position gaps must number its term frequency");
    positions_serializer_opt_->write_positions_delta(position_deltas);
  }
}

io::Result<void> FieldSerializer::close_term() {
  // Makes it harmless for close to call this after the caller has already closed the last term.
  if (!term_open_) return {};
  VX_RETURN_IF_ERROR(postings_serializer_->close_term(current_term_info_.doc_freq));
  current_term_info_.postings_range.end = postings_serializer_->written_bytes();
  if (positions_serializer_opt_) {
    VX_RETURN_IF_ERROR(positions_serializer_opt_->close_term());
    current_term_info_.positions_range.end = positions_serializer_opt_->written_bytes();
  }
  VX_RETURN_IF_ERROR(term_dictionary_builder_.insert_value(current_term_info_));
  // Reached only on success: after a failed write the term stays open, and the next new_term
  // throws.
  term_open_ = false;
  return {};
}

io::Result<void> FieldSerializer::close() {
  VX_RETURN_IF_ERROR(close_term());
  if (positions_serializer_opt_) VX_RETURN_IF_ERROR(positions_serializer_opt_->close());
  return term_dictionary_builder_.finish();
}

InvertedIndexSerializer::InvertedIndexSerializer(WritePtr terms, WritePtr postings,
                                                 WritePtr positions, Schema schema)
    : terms_write_(std::make_unique<CompositeWrite>(CompositeWrite::wrap(std::move(terms)))),
      postings_write_(std::make_unique<CompositeWrite>(CompositeWrite::wrap(std::move(postings)))),
      positions_write_(
          std::make_unique<CompositeWrite>(CompositeWrite::wrap(std::move(positions)))),
      schema_(std::move(schema)) {}

InvertedIndexSerializer InvertedIndexSerializer::open(WritePtr terms, WritePtr postings,
                                                      WritePtr positions, Schema schema) {
  return InvertedIndexSerializer(std::move(terms), std::move(postings), std::move(positions),
                                 std::move(schema));
}

io::Result<FieldSerializer> InvertedIndexSerializer::new_field(
    Field field, std::uint64_t total_num_tokens, std::optional<FieldNormReader> fieldnorm_reader) {
  const FieldEntry& entry = schema_.get_field_entry(field);
  Write& term_dictionary_write = terms_write_->for_field(field.field_id());
  Write& postings_write = postings_write_->for_field(field.field_id());
  Write& positions_write = positions_write_->for_field(field.field_id());
  // Written before PostingsSerializer starts counting, so the first term's range starts at 0
  // although its bytes lie behind the 8-byte count.
  VX_RETURN_IF_ERROR(binary_serialize(total_num_tokens, postings_write));
  const IndexRecordOption mode = entry.field_type().index_record_option();
  VX_ASSIGN_OR_RETURN(TermDictionaryBuilder builder,
                      TermDictionaryBuilder::create(term_dictionary_write));
  float avg_fieldnorm = 0.0f;
  if (fieldnorm_reader) {
    // Tokens per document: 1000 tokens in 250 documents give 4.0. It must be computed before the
    // reader is moved into PostingsSerializer below.
    avg_fieldnorm = static_cast<float>(total_num_tokens) /
                    static_cast<float>(fieldnorm_reader->num_docs());
  }
  PostingsSerializer postings(postings_write, avg_fieldnorm, mode, std::move(fieldnorm_reader));
  std::optional<PositionSerializer> positions;
  if (has_positions(mode)) positions.emplace(positions_write);
  return FieldSerializer(std::move(builder), std::move(postings), std::move(positions));
}

io::Result<void> InvertedIndexSerializer::close() && {
  // The first failure returns at once and leaves the later files unclosed.
  VX_RETURN_IF_ERROR(std::move(*terms_write_).close());
  VX_RETURN_IF_ERROR(std::move(*postings_write_).close());
  return std::move(*positions_write_).close();
}

}  // namespace quarnel
