// SegmentWriter: creation, indexing of one document by field group, memory accounting and the
// final write. One thread.
#include "quarnel/src/indexer/segment_writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarnel/common/debug_text.h"
#include "quarnel/src/tokenizer/facet_tokenizer.h"
#include "quarnel/src/tokenizer/pre_tokenized_stream.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// compute_initial_table_size multiplies the bucket count by this size, so it has to match what one
// bucket of the term map really takes.
constexpr std::size_t kBucketBytes = 8;
constexpr std::size_t kInitialDocCapacity = 1000;

// The analyzer name of a field: its indexing tokenizer for text and JSON fields, "default"
// for every other field.
std::string_view analyzer_name(const FieldEntry& entry) {
  // A text field without indexing options falls through to "default" as well. The lookup therefore
  // runs for numeric, stored-only and other fields too, and needs "default" to be registered
  // whenever the schema has such a field.
  if (const TextOptions* text = entry.field_type().as_text(); text && text->indexing) {
    return text->indexing->tokenizer_name();
  }
  if (const JsonObjectOptions* json = entry.field_type().as_json_object(); json && json->indexing) {
    return json->indexing->tokenizer_name();
  }
  return "default";
}

// Pushes exactly one analyzer per schema entry, in entry order, so that the indexing methods can
// pick theirs with `per_field_text_analyzers_[field.field_id()]`. Skipping a field that needs no
// analyzer would shift the analyzers of all later fields.
Result<std::vector<TextAnalyzer>> analyzers_for_schema(const Schema& schema,
                                                       const TokenizerManager& tokenizers) {
  std::vector<TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.field_entries()) {
    std::optional<TextAnalyzer> analyzer = tokenizers.get(analyzer_name(entry));
    if (!analyzer) {
      return std::unexpected(QuarnelError::schema_error(
          fmt::format("Error getting tokenizer for field: {}", entry.name())));
    }
    analyzers.push_back(std::move(*analyzer));
  }
  return analyzers;
}

// The field name goes through debug_str, which puts it in quotes: a string given to the u64 field
// f yields `Expected a U64 for field "f"`.
QuarnelError wrong_value_type(Type type, const std::string& field_name) {
  return QuarnelError::schema_error(
      fmt::format("Expected a {} for field {}", type_name(type), debug_str(field_name)));
}

// Sets the value bytes of `term` (header already set) from a leaf of the field's type; false
// when the leaf is of another kind.
bool set_typed_value(Term& term, Type type, const ReferenceValueLeaf& leaf) {
  // On a mismatch the term keeps its former value bytes, so the caller must not index it after
  // false. index_typed_values returns an error at that point.
  switch (type) {
    case Type::kU64:
      if (const auto v = leaf.as_u64()) term.set_u64(*v);
      return leaf.as_u64().has_value();
    case Type::kI64:
      if (const auto v = leaf.as_i64()) term.set_i64(*v);
      return leaf.as_i64().has_value();
    case Type::kF64:
      if (const auto v = leaf.as_f64()) term.set_f64(*v);
      return leaf.as_f64().has_value();
    case Type::kBool:
      if (const auto v = leaf.as_bool()) term.set_bool(*v);
      return leaf.as_bool().has_value();
    case Type::kDate:
      // Terms hold whole seconds, so that a query for an instant finds its second.
      if (const auto v = leaf.as_datetime())
        term.set_fast_value(v->truncate(DateTimePrecision::kSeconds));
      return leaf.as_datetime().has_value();
    case Type::kBytes:
      if (const auto v = leaf.as_bytes()) term.set_bytes(*v);
      return leaf.as_bytes().has_value();
    case Type::kIpAddr:
      if (const auto v = leaf.as_ip_addr()) term.set_ip_addr(*v);
      return leaf.as_ip_addr().has_value();
    // Text, facet and JSON fields have their own methods in index_group. A type that has no case
    // here ends as a schema error in index_typed_values.
    default:
      return false;
  }
}

}  // namespace

Result<std::size_t> compute_initial_table_size(std::uint64_t per_thread_memory_budget) {
  // The division drops the remainder, which decides the edge cases: 24,578 / 3 gives 8192 and
  // 24,579 / 3 gives 8193.
  const std::uint64_t table_memory_upper_bound = per_thread_memory_budget / 3;
  // Runs from the largest size down, so the first fit is the largest one. 2^19 caps the table
  // however big the budget is, and falling out of the loop means that even 2^10 buckets are too
  // many.
  for (int p = 19; p >= 10; --p) {
    const std::uint64_t buckets = std::uint64_t{1} << p;
    // The comparison is strict. 1024 buckets take 8192 bytes, so a bound of 8192 is refused and
    // 8193 is the smallest bound that passes.
    if (buckets * kBucketBytes < table_memory_upper_bound) return static_cast<std::size_t>(buckets);
  }
  return std::unexpected(QuarnelError::invalid_argument(fmt::format(
      "per thread memory budget (={}) is too small. Raise the memory budget or lower the number "
      "of threads.",
      per_thread_memory_budget)));
}

SegmentWriter::SegmentWriter(SegmentSerializer serializer, std::size_t table_size, Schema schema,
                             PerFieldPostingsWriter postings_writers,
                             std::vector<TextAnalyzer> analyzers,
                             FieldNormsWriter fieldnorms_writer,
                             FastFieldsWriter fast_field_writers)
    : ctx_(table_size),
      per_field_postings_writers_(std::move(postings_writers)),
      segment_serializer_(std::move(serializer)),
      fast_field_writers_(std::move(fast_field_writers)),
      fieldnorms_writer_(std::move(fieldnorms_writer)),
      json_path_writer_(JsonPathWriter::with_expand_dots(false)),
      per_field_text_analyzers_(std::move(analyzers)),
      term_buffer_(Term::with_capacity(16)),
      schema_(std::move(schema)) {
  // Spares the list its early regrowth; a segment may hold more documents than this.
  doc_opstamps_.reserve(kInitialDocCapacity);
}

Result<SegmentWriter> SegmentWriter::for_segment(std::uint64_t memory_budget_in_bytes,
                                                 Segment segment) {
  // The schema and both tokenizer managers are fetched before the segment is moved into the
  // serializer below. Afterwards `segment` can no longer be asked for them.
  const Schema schema = segment.schema();
  const TokenizerManager tokenizers = segment.index().tokenizers();
  const TokenizerManager fast_field_tokenizers = segment.index().fast_field_tokenizers();
  // Checked before the serializer opens any file, so a budget that is too small leaves nothing
  // behind in the directory.
  VX_ASSIGN_OR_RETURN(const std::size_t table_size,
                      compute_initial_table_size(memory_budget_in_bytes));
  VX_ASSIGN_OR_RETURN(SegmentSerializer serializer,
                      SegmentSerializer::for_segment(std::move(segment)));
  PerFieldPostingsWriter postings_writers = PerFieldPostingsWriter::for_schema(schema);
  // An unknown tokenizer name is only noticed here, when the serializer has already created its
  // files.
  VX_ASSIGN_OR_RETURN(std::vector<TextAnalyzer> analyzers,
                      analyzers_for_schema(schema, tokenizers));
  FieldNormsWriter fieldnorms_writer = FieldNormsWriter::for_schema(schema);
  VX_ASSIGN_OR_RETURN(
      FastFieldsWriter fast_field_writers,
      FastFieldsWriter::from_schema_and_tokenizer_manager(schema, fast_field_tokenizers));
  return SegmentWriter(std::move(serializer), table_size, schema, std::move(postings_writers),
                       std::move(analyzers), std::move(fieldnorms_writer),
                       std::move(fast_field_writers));
}

// The opstamp list and the buffers reused between documents are not part of this sum.
std::size_t SegmentWriter::mem_usage() const {
  return ctx_.mem_usage() + fieldnorms_writer_.mem_usage() + fast_field_writers_.mem_usage() +
         segment_serializer_.mem_usage();
}

// max_doc_ serves as the DocId of the document being added and moves on only after the columns,
// the postings and the store have all taken it. After a failure the opstamp list is one entry
// longer than max_doc_, which is one reason why the writer cannot be used further.
Result<void> SegmentWriter::add_document(std::uint64_t opstamp, const CompactDoc& document) {
  doc_opstamps_.push_back(opstamp);
  // No DocId is passed here, nor to the store below, so their rows line up with the postings only
  // through one call per document, in order.
  VX_RETURN_IF_ERROR(fast_field_writers_.add_document(document));
  VX_RETURN_IF_ERROR(index_document(max_doc_, document));
  auto stored = segment_serializer_.store_writer().store(document, schema_);
  if (!stored) return std::unexpected(QuarnelError(std::move(stored).error()));
  ++max_doc_;
  return {};
}

Result<void> SegmentWriter::index_document(DocId doc, const CompactDoc& document) {
  field_values_.clear();
  auto values = document.iter_fields_and_values();
  while (auto entry = values.next()) field_values_.push_back(*entry);
  // The sort must be stable, because the order of a field's values sets their token positions.
  // With text "a b", an id, then text "c", the text group has to stay "a b", "c"; swapping them
  // would move every position.
  std::stable_sort(field_values_.begin(), field_values_.end(),
                   [](const FieldValue& a, const FieldValue& b) {
                     return a.first.field_id() < b.first.field_id();
                   });
  // The groups are views into field_values_, so nothing called from the loop may change that
  // vector.
  const std::span<const FieldValue> all(field_values_);
  std::size_t start = 0;
  while (start < all.size()) {
    const Field field = all[start].first;
    // Starting one past `start` makes every group non-empty and the loop always advance. Field ids
    // 0, 0, 2 give the groups [0, 2) and [2, 3). A field without values in this document gets no
    // call at all, and write_segment fills in its norm.
    std::size_t end = start + 1;
    while (end < all.size() && all[end].first == field) ++end;
    VX_RETURN_IF_ERROR(index_group(doc, field, all.subspan(start, end - start)));
    start = end;
  }
  return {};
}

Result<void> SegmentWriter::index_group(DocId doc, Field field,
                                        std::span<const FieldValue> values) {
  const FieldEntry& entry = schema_.get_field_entry(field);
  // Values of an unindexed field are not an error: add_document hands the whole document to the
  // fast fields and the store separately.
  if (!entry.is_indexed()) return {};
  const Type type = entry.field_type().value_type();
  // Writes the field and type header once for the group. The methods below rely on it and change
  // only what follows it.
  term_buffer_.clear_with_field_and_type(type, field);
  switch (entry.field_type().kind()) {
    case FieldKind::kStr:
      return index_text_values(doc, field, values);
    case FieldKind::kFacet:
      return index_facet_values(doc, field, values);
    case FieldKind::kJsonObject:
      index_json_values(doc, field, values);
      return {};
    default:
      return index_typed_values(doc, field, type, values);
  }
}

Result<void> SegmentWriter::index_text_values(DocId doc, Field field,
                                              std::span<const FieldValue> values) {
  PostingsWriter& postings_writer = per_field_postings_writers_.get_for_field(field);
  TextAnalyzer& analyzer = per_field_text_analyzers_[field.field_id()];
  // Shared by all values of the field, so positions run on from one value to the next and
  // num_tokens adds up over the document. "a b" followed by "c" puts a, b and c at 0, 1 and 3,
  // with 3 tokens.
  IndexingPosition indexing_position;
  for (const FieldValue& field_value : values) {
    ReferenceValue<CompactDocValue> value = field_value.second.as_value();
    ReferenceValueLeaf* leaf = value.as_leaf();
    // Values that are not text are passed over without an error, unlike in index_typed_values. A
    // document whose only text value is the number 7 gets no terms and a norm of 0.
    if (leaf == nullptr) continue;
    if (std::optional<std::string_view> text = leaf->as_str()) {
      BoxTokenStream stream = analyzer.token_stream(*text);
      postings_writer.index_text(doc, stream, term_buffer_, ctx_, indexing_position);
    } else if (const PreTokenizedString* pre_tokenized = leaf->as_pre_tokenized_text()) {
      // The tokens come ready-made, so the field's analyzer is not applied to them.
      PreTokenizedStream stream(*pre_tokenized);
      postings_writer.index_text(doc, stream, term_buffer_, ctx_, indexing_position);
    }
  }
  if (schema_.get_field_entry(field).has_fieldnorms()) {
    VX_RETURN_IF_ERROR(fieldnorms_writer_.record(doc, field, indexing_position.num_tokens));
  }
  return {};
}

Result<void> SegmentWriter::index_typed_values(DocId doc, Field field, Type type,
                                               std::span<const FieldValue> values) {
  const FieldEntry& entry = schema_.get_field_entry(field);
  PostingsWriter& postings_writer = per_field_postings_writers_.get_for_field(field);
  std::uint32_t num_recorded = 0;
  for (const FieldValue& field_value : values) {
    ReferenceValue<CompactDocValue> value = field_value.second.as_value();
    const ReferenceValueLeaf* leaf = value.as_leaf();
    // Nested values and leaves of another type both end the document here. Values of the group
    // before this one have already been put into the postings and stay there.
    if (leaf == nullptr || !set_typed_value(term_buffer_, type, *leaf)) {
      return std::unexpected(wrong_value_type(type, entry.name()));
    }
    // An over-long key is dropped by the postings writer and must not count as a token, so that
    // the norms agree with the field's token total.
    if (postings_writer.subscribe(doc, 0, term_buffer_, ctx_)) ++num_recorded;
  }
  if (entry.has_fieldnorms()) {
    VX_RETURN_IF_ERROR(fieldnorms_writer_.record(doc, field, num_recorded));
  }
  return {};
}

Result<void> SegmentWriter::index_facet_values(DocId doc, Field field,
                                               std::span<const FieldValue> values) {
  const FieldEntry& entry = schema_.get_field_entry(field);
  PostingsWriter& postings_writer = per_field_postings_writers_.get_for_field(field);
  FacetTokenizer facet_tokenizer;
  for (const FieldValue& field_value : values) {
    ReferenceValue<CompactDocValue> value = field_value.second.as_value();
    const ReferenceValueLeaf* leaf = value.as_leaf();
    // A nested value has no leaf and becomes an empty optional, so the one check below covers both
    // kinds of wrong value.
    std::optional<std::string_view> facet = leaf ? leaf->as_facet() : std::nullopt;
    if (!facet) return std::unexpected(wrong_value_type(Type::kFacet, entry.name()));
    FacetTokenStream stream = facet_tokenizer.token_stream(*facet);
    // Made anew for each facet, so positions do not run on between values as they do for text. The
    // token count is not used, since no norm is recorded here.
    IndexingPosition indexing_position;
    postings_writer.index_text(doc, stream, term_buffer_, ctx_, indexing_position);
  }
  return {};
}

void SegmentWriter::index_json_values(DocId doc, Field field, std::span<const FieldValue> values) {
  // The options are dereferenced unchecked, which holds because index_group calls this only for
  // the JSON kind.
  const JsonObjectOptions& options = *schema_.get_field_entry(field).field_type().as_json_object();
  PostingsWriter& postings_writer = per_field_postings_writers_.get_for_field(field);
  TextAnalyzer& analyzer = per_field_text_analyzers_[field.field_id()];
  // Cleared once per document and field, not per value, so two objects of the same field share the
  // position state of a common path.
  json_positions_per_path_.clear();
  // One path writer serves all JSON fields, so the setting must be renewed for each group or it
  // would carry over from the field before.
  json_path_writer_.set_expand_dots(options.is_expand_dots_enabled());
  for (const FieldValue& field_value : values) {
    json_path_writer_.clear();
    index_json_value(doc, field_value.second, analyzer, term_buffer_, json_path_writer_,
                     postings_writer, ctx_, json_positions_per_path_);
  }
}

Result<void> SegmentWriter::write_segment() {
  // Documents that had no value for a field recorded no norm for it. The gaps, including those at
  // the end, must be filled before the norms are written out.
  fieldnorms_writer_.fill_up_to_max_doc(max_doc_);
  // The serializer can be taken out only once, so this method can run only once per writer.
  std::optional<FieldNormsSerializer> fieldnorms =
      segment_serializer_.extract_fieldnorms_serializer();
  VX_INVARIANT(fieldnorms.has_value(), "the segment's field-norm writer was taken out before");
  auto norms_written = fieldnorms_writer_.serialize(std::move(*fieldnorms));
  if (!norms_written) return std::unexpected(QuarnelError(std::move(norms_written).error()));
  // Serializing the postings needs the norms through a reader, so the norm file must be complete
  // before it is opened here. This is why norms come first.
  VX_ASSIGN_OR_RETURN(FileSlice fieldnorms_file,
                      segment_serializer_.segment().open_read(SegmentComponent::kFieldNorms));
  VX_ASSIGN_OR_RETURN(FieldNormReaders fieldnorm_readers,
                      FieldNormReaders::open(fieldnorms_file, max_doc_));
  VX_RETURN_IF_ERROR(serialize_postings(ctx_, schema_, per_field_postings_writers_,
                                        fieldnorm_readers,
                                        segment_serializer_.postings_serializer()));
  // Uses up the column writer, and the close below uses up the serializer. Closing has to come
  // last because the postings and the columns are written through that serializer.
  VX_RETURN_IF_ERROR(
      std::move(fast_field_writers_).serialize(segment_serializer_.fast_field_write()));
  return std::move(segment_serializer_).close();
}

// Callable only on an rvalue, since it leaves the members moved from. If writing fails, the error
// is returned and the opstamps are not handed out.
Result<std::vector<std::uint64_t>> SegmentWriter::finalize() && {
  VX_RETURN_IF_ERROR(write_segment());
  return std::move(doc_opstamps_);
}

}  // namespace quarnel
