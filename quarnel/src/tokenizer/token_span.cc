#include "quarnel/src/tokenizer/token_span.h"

namespace quarnel {

std::optional<TokenSpan> token_span(std::uint32_t start, const Token& token) {
  // Each operand is checked against the limit before the addition, so no sum can overflow.
  const std::uint64_t limit = kMaxTokenEnd;
  if (start > limit) return std::nullopt;
  const std::uint64_t position64 = static_cast<std::uint64_t>(token.position);
  if (position64 > limit - start) return std::nullopt;
  const std::uint64_t position = start + position64;
  const std::uint64_t length = static_cast<std::uint64_t>(token.position_length);
  if (length > limit - position) return std::nullopt;
  return TokenSpan{static_cast<std::uint32_t>(position),
                   static_cast<std::uint32_t>(position + length)};
}

}  // namespace quarnel
