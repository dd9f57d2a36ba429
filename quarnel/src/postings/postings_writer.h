// The postings writers: the indexing side of the inverted index. A field's PostingsWriter
// records every occurrence of its terms in the segment's term map through one recorder kind
// (`subscribe` for ready terms, `index_text` for token streams); at flush
// `serialize_postings` sorts all terms of the segment and replays them, field by field,
// through the field serializers. JSON fields spell their paths out in the stored keys.
// Not thread-safe: the writers belong to one segment writer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/docset/doc_set.h"
#include "quarnel/src/fieldnorm/fieldnorm_reader.h"
#include "quarnel/src/indexer/json_paths/path_to_unordered_id.h"
#include "quarnel/src/postings/indexing_context.h"
#include "quarnel/src/postings/postings_serializer.h"
#include "quarnel/src/postings/recorder.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/schema/term.h"
#include "quarnel/stacker/memory_arena.h"
#include "quarnel/tokenizer_api/token_stream.h"

namespace quarnel {

// Tokens longer than this are skipped without a trace.
inline constexpr std::size_t kMaxTokenLen = 65530;

// The positions of one field (or JSON path) in one document, carried across its values.
struct IndexingPosition {
  std::uint32_t num_tokens = 0;
  std::uint32_t end_position = 0;
};

// One term of the segment at serialization: its field, the rank of its JSON path (0 for other
// fields), its value bytes in the term map (after the field and type, or for JSON after the
// path id: type and value) and its recorder.
struct TermEntry {
  Field field;
  OrderedPathId ordered_path_id = 0;
  std::span<const std::uint8_t> value_bytes;
  stacker::Addr addr;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;

  // Records one occurrence of `term` (its full bytes are the map key). A key longer than
  // 65,535 bytes is not recorded and not counted: false.
  virtual bool subscribe(DocId doc, std::uint32_t position, const Term& term,
                         IndexingContext& ctx) = 0;
  // Writes the field's terms in the order given.
  [[nodiscard]] virtual io::Result<void> serialize(std::span<const TermEntry> term_entries,
                                                   std::span<const std::string> ordered_paths,
                                                   const IndexingContext& ctx,
                                                   FieldSerializer& serializer) = 0;
  // Appends each token's text to the term buffer's prefix and records it at start + its
  // position; tokens over 65,530 bytes, tokens whose key would pass 65,535 bytes and tokens
  // whose position token_span refuses are skipped. Then end_position = the largest end + 1
  // and num_tokens grows by the tokens recorded; the buffer is cut back to its prefix.
  virtual void index_text(DocId doc, TokenStream& token_stream, Term& term_buffer,
                          IndexingContext& ctx, IndexingPosition& indexing_position) = 0;
  // Occurrences recorded so far.
  virtual std::uint64_t total_num_tokens() const = 0;
};

template <typename R>
class SpecializedPostingsWriter final : public PostingsWriter {
 public:
  bool subscribe(DocId doc, std::uint32_t position, const Term& term,
                 IndexingContext& ctx) override {
    return record(doc, position, term.serialized_term(), ctx);
  }
  io::Result<void> serialize(std::span<const TermEntry> term_entries,
                             std::span<const std::string> ordered_paths,
                             const IndexingContext& ctx, FieldSerializer& serializer) override;
  void index_text(DocId doc, TokenStream& token_stream, Term& term_buffer, IndexingContext& ctx,
                  IndexingPosition& indexing_position) override;
  std::uint64_t total_num_tokens() const override { return total_num_tokens_; }

  // new_term, replay and close_term of one term whose recorder is an R.
  static io::Result<void> serialize_one_term(std::span<const std::uint8_t> term, stacker::Addr addr,
                                             const IndexingContext& ctx,
                                             FieldSerializer& serializer,
                                             BufferLender& buffer_lender);

 private:
  bool record(DocId doc, std::uint32_t position, std::span<const std::uint8_t> key,
              IndexingContext& ctx);

  std::uint64_t total_num_tokens_ = 0;
};

// The writer of a JSON field: strings go to the field's recorder kind, every other value to a
// DocIdRecorder.
template <typename R>
class JsonPostingsWriter final : public PostingsWriter {
 public:
  bool subscribe(DocId doc, std::uint32_t position, const Term& term,
                 IndexingContext& ctx) override {
    return non_str_posting_writer_.subscribe(doc, position, term, ctx);
  }
  io::Result<void> serialize(std::span<const TermEntry> term_entries,
                             std::span<const std::string> ordered_paths,
                             const IndexingContext& ctx, FieldSerializer& serializer) override;
  void index_text(DocId doc, TokenStream& token_stream, Term& term_buffer, IndexingContext& ctx,
                  IndexingPosition& indexing_position) override {
    str_posting_writer_.index_text(doc, token_stream, term_buffer, ctx, indexing_position);
  }
  std::uint64_t total_num_tokens() const override {
    return str_posting_writer_.total_num_tokens() + non_str_posting_writer_.total_num_tokens();
  }

 private:
  SpecializedPostingsWriter<R> str_posting_writer_;
  SpecializedPostingsWriter<DocIdRecorder> non_str_posting_writer_;
};

// One writer per schema field, by field number.
class PerFieldPostingsWriter {
 public:
  static PerFieldPostingsWriter for_schema(const Schema& schema);

  PostingsWriter& get_for_field(Field field) { return *writers_.at(field.field_id()); }
  const PostingsWriter& get_for_field(Field field) const { return *writers_.at(field.field_id()); }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

// Writes the whole segment's postings: all terms sorted by (field, JSON path rank, value
// bytes), each field with terms opened once in increasing field order with its norms (when the
// segment has them) and replayed through its writer. Fields without terms are never opened.
// The first error is returned.
[[nodiscard]] Result<void> serialize_postings(const IndexingContext& ctx, const Schema& schema,
                                              PerFieldPostingsWriter& per_field_postings_writers,
                                              const FieldNormReaders& fieldnorm_readers,
                                              InvertedIndexSerializer& serializer);

}  // namespace quarnel
