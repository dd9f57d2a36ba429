#include "quarnel/src/tokenizer/whitespace_tokenizer.h"

#include <array>

namespace quarnel {
namespace {

// Every separator is one ASCII byte, and no byte of a multi-byte character (nor an invalid
// byte) is below 0x80, so the text is scanned byte by byte with the same result as character
// by character.
constexpr std::array<bool, 256> kSeparator = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) table[c] = true;
  return table;
}();

}  // namespace

bool WhitespaceTokenStream::advance() {
  token_->text.clear();
  token_->position += 1;  // wraps from the reset value to 0
  const std::size_t size = text_.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t i = next_;
  while (i < size && kSeparator[bytes[i]]) ++i;
  if (i == size) {
    next_ = size;
    return false;
  }
  const std::size_t start = i;
  while (i < size && !kSeparator[bytes[i]]) ++i;
  next_ = i < size ? i + 1 : size;
  token_->offset_from = start;
  token_->offset_to = i;
  token_->text.append(text_.substr(start, i - start));
  return true;
}

}  // namespace quarnel
