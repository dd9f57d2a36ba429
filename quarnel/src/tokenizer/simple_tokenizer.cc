/*
 * Finds one token per call with two loops: the first skips to an alphanumeric character, the
 * second runs to the separator after it. ASCII bytes are looked up directly, others are decoded
 * first. Between calls the stream keeps only a byte index, while the token it fills belongs to the
 * tokenizer.
 */
#include "quarnel/src/tokenizer/simple_tokenizer.h"

#include "quarnel/common/utf8.h"

namespace quarnel {

bool SimpleTokenStream::advance() {
  token_->text.clear();
  token_->position += 1;  // wraps from the reset value to 0
  const std::size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t i = next_;
  // Skip to the first token character.
  std::size_t start = size;
  while (i < size) {
    if (bytes[i] < 0x80) {
      if (kAsciiAlphanumeric[bytes[i]]) {
        start = i++;
        break;
      }
      ++i;
      continue;
    }
    const DecodedChar decoded = decode_utf8(text_, i);
    if (table_->contains(decoded.code_point)) {
      start = i;
      i += decoded.length;
      break;
    }
    i += decoded.length;
  }
  if (start == size) {
    next_ = size;
    return false;
  }
  // The token ends before the next separator, which is consumed with it.
  std::size_t end = size;
  // These defaults hold when the run reaches the end of the text. In "ab cd" the first call sets
  // end 2 and next_ 3.
  next_ = size;
  while (i < size) {
    if (bytes[i] < 0x80) {
      if (!kAsciiAlphanumeric[bytes[i]]) {
        end = i;
        next_ = i + 1;
        break;
      }
      ++i;
      continue;
    }
    const DecodedChar decoded = decode_utf8(text_, i);
    if (!table_->contains(decoded.code_point)) {
      end = i;
      next_ = i + decoded.length;
      break;
    }
    i += decoded.length;
  }
  token_->offset_from = start;
  token_->offset_to = end;
  token_->text.append(text_.substr(start, end - start));
  return true;
}

}  // namespace quarnel
