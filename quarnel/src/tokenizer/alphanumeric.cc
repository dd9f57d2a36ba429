/*
 * Asks ICU whether a character is alphabetic or a number of one of three categories, and fills the
 * bitmap by putting that same question to each code point below 0x10000.
 */
#include "quarnel/src/tokenizer/alphanumeric.h"

#include <unicode/uchar.h>

namespace quarnel {

bool icu_is_alphanumeric(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code_point, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(code_point)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

AlphanumericTable::AlphanumericTable() : bmp_(BmpBitmap::build(icu_is_alphanumeric)) {}

const AlphanumericTable& AlphanumericTable::get() {
  static const AlphanumericTable table;
  return table;
}

}  // namespace quarnel
