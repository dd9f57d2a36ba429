// The options of text fields: the analyzer name (TokenizerName), how text is indexed
// (TextFieldIndexing), whether text goes to the column file (FastFieldTextOptions), the
// TextOptions record, and the StoredFlag that or-combines into it. Plain values; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quarnel/src/schema/index_record_option.h"

namespace quarnel {

// The name of an analyzer in the tokenizer registry.
class TokenizerName {
 public:
  TokenizerName() : name_("default") {}
  explicit TokenizerName(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  friend bool operator==(const TokenizerName&, const TokenizerName&) = default;

 private:
  std::string name_;
};

// How a text (or JSON) field is indexed. The defaults are those of an empty indexing object:
// Basic, field norms on, the "default" analyzer.
struct TextFieldIndexing {
  IndexRecordOption record = IndexRecordOption::kBasic;
  bool fieldnorms = true;
  TokenizerName tokenizer;

  IndexRecordOption index_option() const { return record; }
  const std::string& tokenizer_name() const { return tokenizer.name(); }

  TextFieldIndexing& set_index_option(IndexRecordOption option) {
    record = option;
    return *this;
  }
  TextFieldIndexing& set_fieldnorms(bool on) {
    fieldnorms = on;
    return *this;
  }
  TextFieldIndexing& set_tokenizer(std::string name) {
    tokenizer = TokenizerName(std::move(name));
    return *this;
  }

  friend bool operator==(const TextFieldIndexing&, const TextFieldIndexing&) = default;
};

// Whether text values also go to the column file: IsEnabled(flag), written whole, or
// EnabledWithTokenizer, whose tokens of the named fast-field analyzer are written.
class FastFieldTextOptions {
 public:
  struct IsEnabled {
    bool enabled = false;
    friend bool operator==(const IsEnabled&, const IsEnabled&) = default;
  };
  struct EnabledWithTokenizer {
    TokenizerName with_tokenizer;
    friend bool operator==(const EnabledWithTokenizer&, const EnabledWithTokenizer&) = default;
  };

  FastFieldTextOptions() : value_(IsEnabled{false}) {}
  static FastFieldTextOptions is_enabled(bool enabled) { return FastFieldTextOptions(IsEnabled{enabled}); }
  static FastFieldTextOptions with_tokenizer(std::string name) {
    return FastFieldTextOptions(EnabledWithTokenizer{TokenizerName(std::move(name))});
  }

  // IsEnabled(true), or any EnabledWithTokenizer.
  bool enabled() const;
  // The analyzer of EnabledWithTokenizer; none for both IsEnabled forms.
  std::optional<std::string_view> tokenizer_name() const;
  const std::variant<IsEnabled, EnabledWithTokenizer>& value() const { return value_; }
  // "IsEnabled(false)" or "EnabledWithTokenizer { with_tokenizer: \"raw\" }".
  std::string debug() const;

  friend bool operator==(const FastFieldTextOptions&, const FastFieldTextOptions&) = default;

 private:
  explicit FastFieldTextOptions(std::variant<IsEnabled, EnabledWithTokenizer> value)
      : value_(std::move(value)) {}

  std::variant<IsEnabled, EnabledWithTokenizer> value_;
};

struct TextOptions {
  // Present: the field is indexed with these settings.
  std::optional<TextFieldIndexing> indexing = std::nullopt;
  bool stored = false;
  FastFieldTextOptions fast = FastFieldTextOptions();
  // Saved with the schema; nothing else reads it.
  bool coerce = false;

  const TextFieldIndexing* get_indexing_options() const {
    return indexing ? &*indexing : nullptr;
  }
  std::optional<std::string_view> get_fast_field_tokenizer_name() const {
    return fast.tokenizer_name();
  }
  bool is_stored() const { return stored; }
  bool is_fast() const { return fast.enabled(); }

  TextOptions& set_indexing_options(TextFieldIndexing options) {
    indexing = std::move(options);
    return *this;
  }
  TextOptions& set_stored() {
    stored = true;
    return *this;
  }
  TextOptions& set_fast(FastFieldTextOptions options) {
    fast = std::move(options);
    return *this;
  }
  TextOptions& set_coerce() {
    coerce = true;
    return *this;
  }

  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

// The marker that sets `stored` when or-combined with an options record.
struct StoredFlag {};
inline constexpr StoredFlag kStored{};

inline TextOptions operator|(TextOptions options, StoredFlag) {
  options.stored = true;
  return options;
}

}  // namespace quarnel
