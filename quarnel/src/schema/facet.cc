// Facet parsing and text forms. Pure; thread-safe.
#include "quarnel/src/schema/facet.h"

#include <fmt/format.h>

namespace quarnel {

// Converts facets between the escaped '/' text and the encoded segments, and words the parse
// error. Parsing drops the leading '/' and writing puts it back, so the root is "/" as text and
// empty when encoded.
std::string FacetParseError::display() const {
  return fmt::format("Failed to parse the facet string: '{}'", text_);
}

std::expected<Facet, FacetParseError> Facet::from_text(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.find(kFacetSep) != std::string_view::npos) {
    return std::unexpected(FacetParseError(std::string(text)));
  }
  std::string encoded;
  encoded.reserve(text.size());
  bool escaped = false;
  for (const char c : text.substr(1)) {
    // An escaped character is taken literally: the text /a\/b/c gives the two segments "a/b" and
    // "c".
    if (escaped) {
      encoded += c;
      escaped = false;
    } else if (c == '/') {
      encoded += kFacetSep;
    } else if (c == '\\') {
      escaped = true;
    } else {
      encoded += c;
    }
  }
  return Facet(std::move(encoded));
}

std::string Facet::to_text() const {
  std::string text = "/";
  for (const char c : encoded_) {
    if (c == kFacetSep) {
      text += '/';
    } else {
      if (c == '/' || c == '\\') text += '\\';
      text += c;
    }
  }
  return text;
}

}  // namespace quarnel
