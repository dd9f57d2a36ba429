// token_span: where a token lands in a field's positions, the one rule every indexer applies
// to the positions of a stream. Stored positions are u32 and the postings store position + 1
// with 0 as the end-of-document marker, so a token whose position, or position plus span,
// reaches 2^32 - 1 is refused instead of wrapping into the marker or being cut. Stateless.
#pragma once

#include <cstdint>
#include <optional>

#include "quarnel/tokenizer_api/token.h"

namespace quarnel {

struct TokenSpan {
  // start + the token's position.
  std::uint32_t position = 0;
  // position + the token's position length.
  std::uint32_t end = 0;

  friend bool operator==(const TokenSpan&, const TokenSpan&) = default;
};

// The largest position a kept token may end at: one below 2^32 - 1.
inline constexpr std::uint32_t kMaxTokenEnd = 0xFFFFFFFEu;

// The absolute position and end of `token` in a field whose positions continue from `start`,
// or none when either does not fit at or below kMaxTokenEnd. The sums are checked in 64 bits.
std::optional<TokenSpan> token_span(std::uint32_t start, const Token& token);

}  // namespace quarnel
