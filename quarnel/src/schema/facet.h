// Facet: a category path such as /electronics/phones, kept encoded as its segments joined by
// the byte 0x00 (the root is the empty text), with its parser from the '/'-separated text
// form and the text and debug forms. Plain value; thread-safe.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quarnel {

inline constexpr char kFacetSep = '\x00';

class FacetParseError {
 public:
  explicit FacetParseError(std::string text) : text_(std::move(text)) {}

  // The rejected text.
  const std::string& text() const { return text_; }
  // "Failed to parse the facet string: '<text>'".
  std::string display() const;

  friend bool operator==(const FacetParseError&, const FacetParseError&) = default;

 private:
  std::string text_;
};

class Facet {
 public:
  // The root facet "/".
  Facet() = default;
  static Facet root() { return Facet(); }
  // From the encoded form, as stored documents and terms carry it.
  static Facet from_encoded(std::string encoded) { return Facet(std::move(encoded)); }
  // Parses "/a/b": a leading '/' is required; '\' escapes the next character. A 0x00 byte
  // anywhere is refused: it is the encoded separator, so "/a\u0000b" would become "/a/b".
  static std::expected<Facet, FacetParseError> from_text(std::string_view text);

  const std::string& encoded_str() const { return encoded_; }
  bool is_root() const { return encoded_.empty(); }
  // "/a/b", with every '/' and '\' inside a segment escaped by a '\'.
  std::string to_text() const;
  // "Facet(/a/b)".
  std::string debug() const { return "Facet(" + to_text() + ")"; }

  friend auto operator<=>(const Facet&, const Facet&) = default;

 private:
  explicit Facet(std::string encoded) : encoded_(std::move(encoded)) {}

  std::string encoded_;
};

}  // namespace quarnel
