// What the simple tokenizer counts as a token character: in ASCII exactly 0-9, A-Z and a-z;
// above it, a character with the Unicode Alphabetic property or of general category Nd, Nl or
// No (Unicode 15.0, from ICU; see doc/quarnel-text-analysis.md). The Basic Multilingual Plane
// is answered from a bitmap built from ICU at first use, the other planes by ICU itself.
// Thread-safe: the bitmap is built once, in a function-local static.
#pragma once

#include <array>
#include <cstddef>

#include "quarnel/src/tokenizer/bmp_bitmap.h"

namespace quarnel {

inline constexpr std::array<bool, 128> kAsciiAlphanumeric = [] {
  std::array<bool, 128> table{};
  for (std::size_t c = 0; c < 128; ++c) {
    table[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  return table;
}();

// The ICU definition, asked character by character (what the tables are checked against).
bool icu_is_alphanumeric(char32_t c);

class AlphanumericTable {
 public:
  // Built at the first call.
  static const AlphanumericTable& get();

  bool contains(char32_t c) const {
    if (c < 0x80) return kAsciiAlphanumeric[c];
    if (c < 0x10000) return bmp_.contains(c);
    return icu_is_alphanumeric(c);
  }

 private:
  AlphanumericTable();

  BmpBitmap bmp_;
};

}  // namespace quarnel
