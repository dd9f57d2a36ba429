// The lower caser's per-character mapping: Unicode's simple lowercase mapping plus the
// unconditional multi-character mappings of SpecialCasing (in Unicode 15.0 only U+0130, to
// U+0069 U+0307), with no context and no locale: a capital sigma always lowers to U+03C3.
// The table holds only the characters that change, sorted, behind a bitmap of them over the
// Basic Multilingual Plane; it is built from ICU at first use, in a function-local static,
// and is then immutable and safe for concurrent readers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/src/tokenizer/bmp_bitmap.h"

namespace quarnel {

// ICU's root-locale lower-casing of the one character `c` alone, in UTF-8 (what the table is
// checked against). `c` is a scalar value, not a surrogate.
std::string icu_lowercase_alone(char32_t c);

class LowercaseTable {
 public:
  // Built at the first call.
  static const LowercaseTable& get();

  // Appends the lowercase form of the character `c` above ASCII, whose UTF-8 bytes in the
  // text are `utf8`.
  void append_lowercase(char32_t c, std::string_view utf8, std::string& out) const {
    if (c < 0x10000 && !changing_bmp_.contains(c)) {
      out.append(utf8);
      return;
    }
    const Entry* entry = find(c);
    if (entry == nullptr) {
      out.append(utf8);
    } else {
      out.append(entry->bytes.data(), entry->length);
    }
  }

  std::size_t num_changing() const { return entries_.size(); }

 private:
  struct Entry {
    char32_t code_point = 0;
    std::uint8_t length = 0;
    // Room for a mapping of up to three characters of up to four bytes each.
    std::array<char, 12> bytes{};
  };

  LowercaseTable();
  const Entry* find(char32_t c) const;

  BmpBitmap changing_bmp_;
  std::vector<Entry> entries_;  // sorted by code point
};

}  // namespace quarnel
