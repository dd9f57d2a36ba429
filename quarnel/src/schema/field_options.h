// The options records of the non-text field kinds: numbers and booleans, dates, facets,
// bytes, JSON objects and IP addresses, with the reading forms of the numeric and bytes
// records whose field-norm flag may be left out. Plain values; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "quarnel/common/date_time.h"
#include "quarnel/src/schema/text_options.h"

namespace quarnel {

// Kinds U64, I64, F64, Bool.
struct NumericOptions {
  bool indexed = false;
  // Effective only together with `indexed`.
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  // Saved with the schema; nothing else reads it.
  bool coerce = false;

  bool has_fieldnorms() const { return indexed && fieldnorms; }

  friend bool operator==(const NumericOptions&, const NumericOptions&) = default;
};

// NumericOptions as read from JSON: an absent field-norm flag takes the value of `indexed`.
struct NumericOptionsDeser {
  bool indexed = false;
  std::optional<bool> fieldnorms = std::nullopt;
  bool fast = false;
  bool stored = false;
  bool coerce = false;

  NumericOptions into_options() const {
    return {indexed, fieldnorms.value_or(indexed), fast, stored, coerce};
  }
};

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  // The unit to which the column store truncates the field's dates.
  DateTimePrecision precision = DateTimePrecision::kSeconds;

  bool has_fieldnorms() const { return indexed && fieldnorms; }
  DateTimePrecision get_precision() const { return precision; }

  friend bool operator==(const DateOptions&, const DateOptions&) = default;
};

// A facet field is always indexed (Basic) and fast, and never normed.
struct FacetOptions {
  bool stored = false;

  friend bool operator==(const FacetOptions&, const FacetOptions&) = default;
};

struct BytesOptions {
  bool indexed = false;
  // Answered alone, without regard to `indexed`.
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;

  bool has_fieldnorms() const { return fieldnorms; }

  friend bool operator==(const BytesOptions&, const BytesOptions&) = default;
};

struct BytesOptionsDeser {
  bool indexed = false;
  std::optional<bool> fieldnorms = std::nullopt;
  bool fast = false;
  bool stored = false;

  BytesOptions into_options() const {
    return {indexed, fieldnorms.value_or(indexed), fast, stored};
  }
};

struct JsonObjectOptions {
  bool stored = false;
  // Present: every leaf is indexed under its path.
  std::optional<TextFieldIndexing> indexing = std::nullopt;
  FastFieldTextOptions fast = FastFieldTextOptions();
  // A '.' inside an object key separates path segments, when indexing and when resolving
  // query paths and column names.
  bool expand_dots_enabled = false;

  bool is_indexed() const { return indexing.has_value(); }
  const TextFieldIndexing* get_text_indexing_options() const {
    return indexing ? &*indexing : nullptr;
  }
  std::optional<std::string_view> get_fast_field_tokenizer_name() const {
    return fast.tokenizer_name();
  }
  bool is_expand_dots_enabled() const { return expand_dots_enabled; }

  friend bool operator==(const JsonObjectOptions&, const JsonObjectOptions&) = default;
};

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  // Answered alone, without regard to `indexed`.
  bool fieldnorms = false;

  bool is_fast() const { return fast; }
  bool is_indexed() const { return indexed; }
  bool has_fieldnorms() const { return fieldnorms; }

  friend bool operator==(const IpAddrOptions&, const IpAddrOptions&) = default;
};

}  // namespace quarnel
