// The write side of a segment's inverted index. InvertedIndexSerializer owns the terms (".term"),
// postings (".idx") and positions (".pos") composite files and opens one FieldSerializer per
// field; a FieldSerializer takes the field's terms in strictly increasing byte order and each
// term's documents in increasing order, feeds the term dictionary, writes the postings with
// their skip entries and block maxima (PostingsSerializer), and hands the positions to the
// PositionSerializer. Layout: doc/quarnel-postings.md. One field is open at a time; all of it
// belongs to the thread that serializes the segment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/bitpacker/bp128.h"
#include "quarnel/common/counting_writer.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/terminating_write.h"
#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/docset/doc_set.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/positions/position_serializer.h"
#include "quarnel/src/postings/skip.h"
#include "quarnel/src/query/bm25/bm25_weight.h"
#include "quarnel/src/schema/field.h"
#include "quarnel/src/schema/index_record_option.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary_builder.h"
#include "quarnel/src/termdict/term_info.h"

namespace quarnel {

inline constexpr std::size_t POSTINGS_BLOCK_LEN = 128;
inline constexpr const char* kTermStillOpenText =
    "Called new_term, while the previous term was not closed.";

// The postings and skip data of one field's terms.
class PostingsSerializer {
 public:
  // Over the field's postings sub-file after its 8-byte header; counts from 0.
  PostingsSerializer(Write& output, float avg_fieldnorm, IndexRecordOption mode,
                     std::optional<FieldNormReader> fieldnorm_reader);

  // Starts a term. With frequencies, norms and documents in the segment, its BM25 weight
  // gives the block maxima; term_doc_freq must not exceed the segment's documents then.
  void new_term(std::uint32_t term_doc_freq, bool record_term_freq);
  void write_doc(DocId doc, std::uint32_t term_freq);
  // Writes the term's tail, skip data and blocks (two writes after the tail is assembled).
  [[nodiscard]] io::Result<void> close_term(std::uint32_t doc_freq);

  std::uint64_t written_bytes() const { return output_write_.written_bytes(); }
  bool term_has_freq() const { return term_has_freq_; }

 private:
  void write_block();

  CountingWriter<Write*> output_write_;
  DocId last_doc_id_encoded_ = 0;
  bitpacker::BlockEncoder block_encoder_;
  std::uint32_t block_doc_ids_[POSTINGS_BLOCK_LEN];
  std::uint32_t block_term_freqs_[POSTINGS_BLOCK_LEN];
  std::size_t block_len_ = 0;
  std::vector<std::uint8_t> postings_write_;
  SkipSerializer skip_write_;
  IndexRecordOption mode_;
  std::optional<FieldNormReader> fieldnorm_reader_;
  std::optional<Bm25Weight> bm25_weight_;
  float avg_fieldnorm_;
  bool term_has_freq_ = false;
};

class FieldSerializer {
 public:
  FieldSerializer(FieldSerializer&&) = default;
  FieldSerializer& operator=(FieldSerializer&&) = default;

  // Starts the next term. A term still open throws InvariantViolation kTermStillOpenText; a
  // term not above the previous one is the dictionary's I/O error (kind other, the FST's
  // text), and the term is then not open.
  [[nodiscard]] io::Result<void> new_term(std::span<const std::uint8_t> term,
                                          std::uint32_t term_doc_freq, bool record_term_freq);
  // One document of the term. In a field with positions the gaps number exactly term_freq
  // (InvariantViolation otherwise); a term without frequencies passes 0 and none.
  void write_doc(DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas);
  // Finishes the open term and records its TermInfo; nothing when no term is open.
  [[nodiscard]] io::Result<void> close_term();
  // Closes the open term, flushes the positions and finishes the term dictionary.
  [[nodiscard]] io::Result<void> close();

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(TermDictionaryBuilder builder, PostingsSerializer postings,
                  std::optional<PositionSerializer> positions)
      : term_dictionary_builder_(std::move(builder)),
        postings_serializer_(std::make_unique<PostingsSerializer>(std::move(postings))),
        positions_serializer_opt_(std::move(positions)) {}

  TermDictionaryBuilder term_dictionary_builder_;
  std::unique_ptr<PostingsSerializer> postings_serializer_;
  std::optional<PositionSerializer> positions_serializer_opt_;
  TermInfo current_term_info_;
  bool term_open_ = false;
};

class InvertedIndexSerializer {
 public:
  // Over the segment's terms, postings and positions files (opened in that order by the
  // segment serializer).
  static InvertedIndexSerializer open(WritePtr terms, WritePtr postings, WritePtr positions,
                                      Schema schema);

  // Starts the field's three sub-files (terms, postings, positions, in that order), writes the
  // field's token count at the head of its postings and returns its serializer, which must be
  // closed before the next field is opened. The field must be in the schema; a field opened
  // twice throws InvariantViolation.
  [[nodiscard]] io::Result<FieldSerializer> new_field(Field field, std::uint64_t total_num_tokens,
                                                      std::optional<FieldNormReader> fieldnorm_reader);
  // Closes the terms, postings and positions composite files, in that order.
  [[nodiscard]] io::Result<void> close() &&;

 private:
  InvertedIndexSerializer(WritePtr terms, WritePtr postings, WritePtr positions, Schema schema);

  // Held behind pointers: open field serializers write through them.
  std::unique_ptr<CompositeWrite> terms_write_;
  std::unique_ptr<CompositeWrite> postings_write_;
  std::unique_ptr<CompositeWrite> positions_write_;
  Schema schema_;
};

}  // namespace quarnel
