/*
 * Builds a sorted list of the characters that ICU's root-locale lower-casing changes, each with
 * its lowered UTF-8 bytes, and a bitmap that marks those below 0x10000. The constructor walks an
 * ICU property set, lowers each member alone and keeps those whose bytes differ. The bitmap is
 * filled through find(), a binary search, so the list must be complete and sorted before it is
 * built.
 */
#include "quarnel/src/tokenizer/lowercase_mapping.h"

#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>

#include "quarnel/common/utf8.h"
#include "src/util/error.h"

namespace quarnel {

std::string icu_lowercase_alone(char32_t c) {
  // A scalar value takes one or two UTF-16 units: U+10400 becomes D801 DC00.
  UChar source[2];
  int32_t source_length = 0;
  UBool error = false;
  U16_APPEND(source, source_length, 2, static_cast<UChar32>(c), error);
  VX_INVARIANT(!error, "lower-casing a code point that is no scalar value");
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules; one character alone meets no context rule.
  const int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  // A result of exactly 8 units leaves no room for a terminator, which ICU reports as a warning,
  // not a failure; the loop below relies on length alone.
  VX_INVARIANT(U_SUCCESS(status) && length <= 8, "ICU could not lower-case one character");
  std::string out;
  // U16_NEXT moves i on by one or two units, so the loop header has no increment.
  for (int32_t i = 0; i < length;) {
    UChar32 lowered_char;
    U16_NEXT(lowered, i, length, lowered_char);
    append_utf8(static_cast<char32_t>(lowered_char), out);
  }
  return out;
}

LowercaseTable::LowercaseTable() {
  // Every character whose lower-casing differs from itself is in Changes_When_Lowercased;
  // the exhaustive test checks that nothing outside it changes.
  UErrorCode status = U_ZERO_ERROR;
  const USet* changing = u_getBinaryPropertySet(UCHAR_CHANGES_WHEN_LOWERCASED, &status);
  VX_INVARIANT(U_SUCCESS(status), "ICU has no Changes_When_Lowercased set");
  const int32_t ranges = uset_getRangeCount(changing);
  for (int32_t r = 0; r < ranges; ++r) {
    UChar32 start = 0, end = 0;
    status = U_ZERO_ERROR;
    uset_getItem(changing, r, &start, &end, nullptr, 0, &status);
    // ICU gives ranges with both ends included, hence <=.
    for (UChar32 c = start; c <= end; ++c) {
      std::string lowered = icu_lowercase_alone(static_cast<char32_t>(c));
      std::string self;
      append_utf8(static_cast<char32_t>(c), self);
      if (lowered == self) continue;
      Entry entry;
      entry.code_point = static_cast<char32_t>(c);
      VX_INVARIANT(lowered.size() <= entry.bytes.size(),
                   "a lowercase mapping longer than 12 bytes");
      entry.length = static_cast<std::uint8_t>(lowered.size());
      std::memcpy(entry.bytes.data(), lowered.data(), lowered.size());
      entries_.push_back(entry);
    }
  }
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.code_point < b.code_point; });
  changing_bmp_ = BmpBitmap::build([this](char32_t c) { return find(c) != nullptr; });
}

const LowercaseTable::Entry* LowercaseTable::find(char32_t c) const {
  // The search stops at the first entry not below c, which may be a larger code point or the end,
  // so both are ruled out before a match is returned.
  auto it =
      std::lower_bound(entries_.begin(), entries_.end(), c,
                       [](const Entry& entry, char32_t value) { return entry.code_point < value; });
  return it != entries_.end() && it->code_point == c ? &*it : nullptr;
}

const LowercaseTable& LowercaseTable::get() {
  static const LowercaseTable table;
  return table;
}

}  // namespace quarnel
