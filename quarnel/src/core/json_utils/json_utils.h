// Indexing the values of JSON object fields: index_json_value walks one value (objects push
// their keys on the path, arrays flatten, null is nothing) and hands every leaf to the field's
// postings writer under its path's interned id, strings as token streams with one position
// sequence per path (IndexingPositionsPerPath), other leaves as one typed term each. Also the
// typed JSON term of a query text and the column name of a JSON path. Not thread-safe: used by
// one segment writer or query parser at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarnel/common/json_path_writer.h"
#include "quarnel/src/docset/doc_set.h"
#include "quarnel/src/postings/indexing_context.h"
#include "quarnel/src/postings/postings_writer.h"
#include "quarnel/src/schema/document/value.h"
#include "quarnel/src/schema/term.h"
#include "quarnel/src/tokenizer/text_analyzer.h"

namespace quarnel {

inline constexpr const char* kExpectingJsonTermText =
    "expecting a Term with a json type and json path";
inline constexpr const char* kJsonValueBytesNotEmptyText = "JSON value bytes should be empty";

// The positions of each JSON path of one field in one document.
class IndexingPositionsPerPath {
 public:
  void clear() { positions_per_path_.clear(); }
  // The record of a path id, (0, 0) when the path is new.
  IndexingPosition& get_position_from_id(std::uint32_t path_id) {
    return positions_per_path_[path_id];
  }

 private:
  std::unordered_map<std::uint32_t, IndexingPosition> positions_per_path_;
};

// The column of a JSON path: the field name, then each segment of the dotted path (dots
// expanded inside its keys when `expand_dots`), joined by 0x01.
std::string encode_column_name(std::string_view field_name, std::string_view json_path,
                               bool expand_dots);

// Completes `term`, a JSON term ending with its path and the end-of-path byte, with the first
// type that `text` parses as: an RFC 3339 date (truncated to seconds on request; a date the
// engine cannot hold is no date), i64, u64, f64, then exactly "true" or "false". None when no
// type fits. A term of another type, or without its end-of-path byte, throws InvariantViolation
// kExpectingJsonTermText; bytes after that byte throw kJsonValueBytesNotEmptyText.
std::optional<Term> convert_to_fast_value_and_append_to_json_term(Term term, std::string_view text,
                                                                  bool truncate_date_for_search);

namespace json_detail {

// Rewrites the term buffer's value bytes to the path id of the writer's current path.
inline std::uint32_t start_leaf_term(Term& term_buffer, const JsonPathWriter& json_path_writer,
                                     IndexingContext& ctx) {
  const std::uint32_t path_id =
      ctx.path_to_unordered_id.get_or_allocate_unordered_id(json_path_writer.as_str());
  term_buffer.truncate_value_bytes(0);
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(path_id >> 24),
                              static_cast<std::uint8_t>(path_id >> 16),
                              static_cast<std::uint8_t>(path_id >> 8),
                              static_cast<std::uint8_t>(path_id)};
  term_buffer.append_bytes(std::span<const std::uint8_t>(be, 4));
  return path_id;
}

}  // namespace json_detail

// Indexes one value of a JSON field of document `doc`. `term_buffer` holds the field and the
// Json type; `json_path_writer` starts cleared with the field's dot setting. Keys holding 0x00
// are skipped with their values; facet, bytes, IP address and pre-tokenized leaves are
// skipped silently.
template <Value V>
void index_json_value(DocId doc, const V& json_value, TextAnalyzer& text_analyzer,
                      Term& term_buffer, JsonPathWriter& json_path_writer,
                      PostingsWriter& postings_writer, IndexingContext& ctx,
                      IndexingPositionsPerPath& positions_per_path) {
  ReferenceValue<V> value = json_value.as_value();
  if (auto* object = value.as_object()) {
    while (auto entry = object->next()) {
      if (entry->first.find('\0') != std::string_view::npos) continue;
      json_path_writer.push(entry->first);
      index_json_value(doc, entry->second, text_analyzer, term_buffer, json_path_writer,
                       postings_writer, ctx, positions_per_path);
      json_path_writer.pop();
    }
    return;
  }
  if (auto* array = value.as_array()) {
    while (auto element = array->next()) {
      index_json_value(doc, *element, text_analyzer, term_buffer, json_path_writer,
                       postings_writer, ctx, positions_per_path);
    }
    return;
  }
  const ReferenceValueLeaf& leaf = *value.as_leaf();
  switch (leaf.kind()) {
    case LeafKind::kNull:
    case LeafKind::kFacet:
    case LeafKind::kBytes:
    case LeafKind::kIpAddr:
    case LeafKind::kPreTokStr:
      return;
    case LeafKind::kStr: {
      const std::uint32_t path_id = json_detail::start_leaf_term(term_buffer, json_path_writer, ctx);
      const std::uint8_t str_code = type_code(Type::kStr);
      term_buffer.append_bytes(std::span<const std::uint8_t>(&str_code, 1));
      BoxTokenStream stream = text_analyzer.token_stream(*leaf.as_str());
      postings_writer.index_text(doc, stream, term_buffer, ctx,
                                 positions_per_path.get_position_from_id(path_id));
      return;
    }
    case LeafKind::kU64: {
      json_detail::start_leaf_term(term_buffer, json_path_writer, ctx);
      const std::uint64_t v = *leaf.as_u64();
      // Non-negative integers are indexed as i64 whenever they fit, so that a query for 5
      // matches whichever way the document held it.
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
        term_buffer.append_type_and_fast_value(static_cast<std::int64_t>(v));
      } else {
        term_buffer.append_type_and_fast_value(v);
      }
      break;
    }
    case LeafKind::kI64:
      json_detail::start_leaf_term(term_buffer, json_path_writer, ctx);
      term_buffer.append_type_and_fast_value(*leaf.as_i64());
      break;
    case LeafKind::kF64:
      json_detail::start_leaf_term(term_buffer, json_path_writer, ctx);
      term_buffer.append_type_and_fast_value(*leaf.as_f64());
      break;
    case LeafKind::kDate:
      json_detail::start_leaf_term(term_buffer, json_path_writer, ctx);
      term_buffer.append_type_and_fast_value(leaf.as_datetime()->truncate(DateTimePrecision::kSeconds));
      break;
    case LeafKind::kBool:
      json_detail::start_leaf_term(term_buffer, json_path_writer, ctx);
      term_buffer.append_type_and_fast_value(*leaf.as_bool());
      break;
  }
  postings_writer.subscribe(doc, 0, term_buffer, ctx);
}

}  // namespace quarnel
