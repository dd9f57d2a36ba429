// The postings writers and serialize_postings. See postings_writer.h.
#include "quarnel/src/postings/postings_writer.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "quarnel/src/tokenizer/token_span.h"
#include "quarnel/stacker/shared_arena_hashmap.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// Collects tokens into one recorder per distinct term and later writes those recorders out as
// sorted postings. During indexing, record keeps the recorders in a hash map shared by the fields,
// keyed by field, JSON path id where there is one, and value, while their data grows in the
// context's arena. serialize_postings then gathers the map's keys, sorts them by field, path and
// value, and hands each field's run to that field's writer. The writer reads every recorder back
// as the type it was stored with and replays it into a FieldSerializer, which needs the terms in
// increasing order.
constexpr std::size_t kJsonKeyPrefixLen = kTermHeaderLen + 4;  // header, path id

std::uint32_t load_u32_be(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// The first 8 value bytes, big-endian, zero-padded: equal prefixes are compared bytewise.
std::uint64_t value_prefix(std::span<const std::uint8_t> bytes) {
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
  // The first byte lands in the top bits, so comparing integers agrees with comparing bytes: "ab"
  // becomes 0x6162000000000000. The cap of 8 bytes keeps the shift from going below 0.
  for (std::size_t i = 0; i < n; ++i) prefix |= static_cast<std::uint64_t>(bytes[i]) << (56 - 8 * i);
  return prefix;
}

// Sort keys held as integers beside the entry, so that the value bytes are read only on a tie. The
// entry views the map's key bytes instead of copying them, so they must stay in place until the
// terms are written.
struct SortableEntry {
  std::uint64_t field_and_path = 0;
  std::uint64_t prefix = 0;
  TermEntry entry;
};

bool entry_less(const SortableEntry& a, const SortableEntry& b) {
  if (a.field_and_path != b.field_and_path) return a.field_and_path < b.field_and_path;
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  // Needed for values longer than 8 bytes and for zero padding: "a" and "a" followed by a 0 byte
  // share a prefix, and here the shorter one sorts first.
  return std::lexicographical_compare(a.entry.value_bytes.begin(), a.entry.value_bytes.end(),
                                      b.entry.value_bytes.begin(), b.entry.value_bytes.end());
}

}  // namespace

template <typename R>
bool SpecializedPostingsWriter<R>::record(DocId doc, std::uint32_t position,
                                          std::span<const std::uint8_t> key, IndexingContext& ctx) {
  // The map would cut a longer key and merge it with its neighbours.
  if (key.size() > stacker::kMaxKeyLen) return false;
  // Counted only for accepted keys. The total becomes the token count at the head of the field's
  // postings and the basis of its average field length.
  ++total_num_tokens_;
  stacker::MemoryArena& arena = ctx.arena;
  ctx.term_index.mutate_or_create<R>(key, [&](std::optional<R> existing) {
    if (!existing) {
      R recorder;
      recorder.new_doc(doc, arena);
      recorder.record_position(position, arena);
      return recorder;
    }
    R recorder = *existing;
    // A document is closed only when the next one arrives for the same term, so a term's calls for
    // one document must come together. Documents 3, 3, 7 open 3, add two positions, close 3 and
    // open 7; the last document gets no close_doc here.
    if (recorder.current_doc() != doc) {
      recorder.close_doc(arena);
      recorder.new_doc(doc, arena);
    }
    recorder.record_position(position, arena);
    return recorder;
  });
  return true;
}

template <typename R>
void SpecializedPostingsWriter<R>::index_text(DocId doc, TokenStream& token_stream,
                                              Term& term_buffer, IndexingContext& ctx,
                                              IndexingPosition& indexing_position) {
  const std::size_t prefix_len = term_buffer.serialized_term().size();
  // The buffer's full length includes the term header, while truncate_value_bytes counts without
  // it.
  const std::size_t value_prefix_len = prefix_len - kTermHeaderLen;
  const std::uint32_t start = indexing_position.end_position;
  std::uint32_t end = start;
  std::uint32_t num_tokens = 0;
  while (token_stream.advance()) {
    const Token& token = token_stream.token();
    if (token.text.size() > kMaxTokenLen) continue;
    // The same limit that record applies, so its result can be ignored below and num_tokens counts
    // just the tokens recorded. Tokens skipped here do not move the end position either.
    if (prefix_len + token.text.size() > stacker::kMaxKeyLen) continue;
    const std::optional<TokenSpan> span = token_span(start, token);
    if (!span) continue;
    // Drops the previous token's text and keeps the field and any path bytes in front of it.
    term_buffer.truncate_value_bytes(value_prefix_len);
    term_buffer.append_bytes(token.text);
    // A maximum, because a later token may end before an earlier one.
    end = std::max(end, span->end);
    record(doc, span->position, term_buffer.serialized_term(), ctx);
    ++num_tokens;
  }
  // One position stays empty between two values; a field already at the largest position
  // stays there instead of wrapping to 0.
  indexing_position.end_position = end == 0xFFFFFFFFu ? end : end + 1;
  indexing_position.num_tokens += num_tokens;
  // Hands the buffer back as it came, ready for the next value.
  term_buffer.truncate_value_bytes(value_prefix_len);
}

template <typename R>
io::Result<void> SpecializedPostingsWriter<R>::serialize_one_term(
    std::span<const std::uint8_t> term, stacker::Addr addr, const IndexingContext& ctx,
    FieldSerializer& serializer, BufferLender& buffer_lender) {
  // R must be the type the term was recorded with, since the map is only told where the recorder
  // lies and which type to read.
  const R recorder = ctx.term_index.read<R>(addr);
  // A recorder without a document count passes 0, which does no harm to the stored doc_freq:
  // FieldSerializer counts that itself.
  VX_RETURN_IF_ERROR(
      serializer.new_term(term, recorder.term_doc_freq().value_or(0), R::kHasTermFreq));
  recorder.serialize(ctx.arena, serializer, buffer_lender);
  return serializer.close_term();
}

template <typename R>
io::Result<void> SpecializedPostingsWriter<R>::serialize(std::span<const TermEntry> term_entries,
                                                         std::span<const std::string>,
                                                         const IndexingContext& ctx,
                                                         FieldSerializer& serializer) {
  BufferLender buffer_lender;
  for (const TermEntry& entry : term_entries) {
    VX_RETURN_IF_ERROR(
        serialize_one_term(entry.value_bytes, entry.addr, ctx, serializer, buffer_lender));
  }
  return {};
}

// Rebuilds each stored key as path, 0 byte, type code and value, in place of the numeric path id
// used in the map. The entries must come sorted by ordered path id, so that a path's terms are
// adjacent and its prefix is built once.
template <typename R>
io::Result<void> JsonPostingsWriter<R>::serialize(std::span<const TermEntry> term_entries,
                                                  std::span<const std::string> ordered_paths,
                                                  const IndexingContext& ctx,
                                                  FieldSerializer& serializer) {
  BufferLender buffer_lender;
  std::vector<std::uint8_t> key;
  std::size_t path_len = 0;
  std::optional<OrderedPathId> current_path;
  for (const TermEntry& entry : term_entries) {
    // current_path starts empty, so the first entry always builds its prefix.
    if (current_path != entry.ordered_path_id) {
      const std::string& path = ordered_paths[entry.ordered_path_id];
      // 0 ends the path in the stored key.
      VX_INVARIANT(path.find('\0') == std::string::npos,
                   "a JSON path must not contain the byte 0x00");
      key.assign(path.begin(), path.end());
      key.push_back(0);
      path_len = key.size();
      current_path = entry.ordered_path_id;
    }
    // Cuts back to the path and its 0 byte before the next value is added.
    key.resize(path_len);
    key.insert(key.end(), entry.value_bytes.begin(), entry.value_bytes.end());
    // Only string terms use the field's own recorder; other JSON values are read as DocIdRecorder
    // whatever the field's option, so they must have been recorded that way. The first byte exists
    // because serialize_postings rejects shorter keys.
    if (entry.value_bytes[0] == type_code(Type::kStr)) {
      VX_RETURN_IF_ERROR(SpecializedPostingsWriter<R>::serialize_one_term(key, entry.addr, ctx,
                                                                          serializer, buffer_lender));
    } else {
      VX_RETURN_IF_ERROR(SpecializedPostingsWriter<DocIdRecorder>::serialize_one_term(
          key, entry.addr, ctx, serializer, buffer_lender));
    }
  }
  return {};
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations listed here. A new recorder type needs its lines here as well as a case in
// writer_for.
template class SpecializedPostingsWriter<DocIdRecorder>;
template class SpecializedPostingsWriter<TermFrequencyRecorder>;
template class SpecializedPostingsWriter<TfAndPositionRecorder>;
template class JsonPostingsWriter<DocIdRecorder>;
template class JsonPostingsWriter<TermFrequencyRecorder>;
template class JsonPostingsWriter<TfAndPositionRecorder>;

namespace {

template <template <typename> class Writer>
std::unique_ptr<PostingsWriter> writer_for(std::optional<IndexRecordOption> option) {
  // A field without indexing options gets the plain document recorder.
  switch (option.value_or(IndexRecordOption::kBasic)) {
    case IndexRecordOption::kBasic:
      return std::make_unique<Writer<DocIdRecorder>>();
    case IndexRecordOption::kWithFreqs:
      return std::make_unique<Writer<TermFrequencyRecorder>>();
    case IndexRecordOption::kWithFreqsAndPositions:
      return std::make_unique<Writer<TfAndPositionRecorder>>();
  }
  return std::make_unique<Writer<DocIdRecorder>>();
}

}  // namespace

// Adds exactly one writer per schema entry, indexed or not, so a writer's place in the list
// matches its field's place in the schema. Leaving a field out would shift the ones after it.
PerFieldPostingsWriter PerFieldPostingsWriter::for_schema(const Schema& schema) {
  PerFieldPostingsWriter writers;
  for (const FieldEntry& entry : schema.field_entries()) {
    const FieldType& type = entry.field_type();
    std::optional<IndexRecordOption> option;
    if (const TextOptions* text = type.as_text()) {
      if (text->indexing) option = text->indexing->index_option();
      writers.writers_.push_back(writer_for<SpecializedPostingsWriter>(option));
    } else if (const JsonObjectOptions* json = type.as_json_object()) {
      if (json->indexing) option = json->indexing->index_option();
      writers.writers_.push_back(writer_for<JsonPostingsWriter>(option));
    } else {
      writers.writers_.push_back(std::make_unique<SpecializedPostingsWriter<DocIdRecorder>>());
    }
  }
  return writers;
}

Result<void> serialize_postings(const IndexingContext& ctx, const Schema& schema,
                                PerFieldPostingsWriter& per_field_postings_writers,
                                const FieldNormReaders& fieldnorm_readers,
                                InvertedIndexSerializer& serializer) {
  // Map keys carry path ids in unsorted order; this table turns them into ids that follow the
  // order of the paths.
  const std::vector<OrderedPathId> unordered_to_ordered =
      ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  const std::vector<std::string> ordered_paths = ctx.path_to_unordered_id.ordered_id_to_path();

  std::vector<SortableEntry> entries;
  entries.reserve(ctx.term_index.len());
  auto it = ctx.term_index.iter();
  while (const auto item = it.next()) {
    const std::span<const std::uint8_t> key = item->first;
    VX_INVARIANT(key.size() >= kTermHeaderLen, "a term map key is shorter than its field prefix");
    const Field field(load_u32_be(key.data()));
    SortableEntry sortable;
    sortable.entry.field = field;
    sortable.entry.addr = item->second;
    if (schema.get_field_entry(field).field_type().is_json()) {
      // Strictly greater, so at least the type code follows the prefix; JsonPostingsWriter reads
      // that byte unchecked.
      VX_INVARIANT(key.size() > kJsonKeyPrefixLen,
                   "a JSON term map key is shorter than its field and path prefix");
      const std::uint32_t unordered = load_u32_be(key.data() + kTermHeaderLen);
      VX_INVARIANT(unordered < unordered_to_ordered.size(), "a JSON term names an unknown path");
      VX_INVARIANT(type_from_code(key[kJsonKeyPrefixLen]).has_value(), kInvalidTypeCodeText);
      sortable.entry.ordered_path_id = unordered_to_ordered[unordered];
      sortable.entry.value_bytes = key.subspan(kJsonKeyPrefixLen);
    } else {
      sortable.entry.value_bytes = key.subspan(kTermHeaderLen);
    }
    // Field in the high half, path in the low half: field 2 with path 5 gives 0x0000000200000005,
    // so one comparison orders by field first.
    sortable.field_and_path =
        (static_cast<std::uint64_t>(field.field_id()) << 32) | sortable.entry.ordered_path_id;
    sortable.prefix = value_prefix(sortable.entry.value_bytes);
    entries.push_back(sortable);
  }
  // The map's keys are distinct, so the lack of a stable order for equal entries does not matter.
  std::sort(entries.begin(), entries.end(), entry_less);

  std::vector<TermEntry> run;
  std::size_t begin = 0;
  // Each pass takes one field's stretch of the sorted entries. A field without terms has no
  // stretch and is never opened in the serializer.
  while (begin < entries.size()) {
    const Field field = entries[begin].entry.field;
    std::size_t end = begin;
    run.clear();
    while (end < entries.size() && entries[end].entry.field == field) run.push_back(entries[end++].entry);
    VX_ASSIGN_OR_RETURN(std::optional<FieldNormReader> fieldnorm_reader,
                        fieldnorm_readers.get_field(field));
    PostingsWriter& writer = per_field_postings_writers.get_for_field(field);
    // The token total is written as soon as the field opens, so all documents must have been
    // indexed by now.
    VX_ASSIGN_OR_RETURN(
        FieldSerializer field_serializer,
        serializer.new_field(field, writer.total_num_tokens(), std::move(fieldnorm_reader)));
    VX_RETURN_IF_ERROR(writer.serialize(run, ordered_paths, ctx, field_serializer));
    // Must come before the next pass, as only one field may be open at a time. The
    // InvertedIndexSerializer itself is left for the caller to close.
    VX_RETURN_IF_ERROR(field_serializer.close());
    begin = end;
  }
  return {};
}

}  // namespace quarnel
