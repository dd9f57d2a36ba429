// Token: one token of a token stream, with byte offsets into the text given to the tokenizer,
// its position and the number of positions it spans. Plain value; one owner at a time.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace quarnel {

struct Token {
  // Byte offsets of the token's first byte and just past its last, in the tokenizer's input.
  std::size_t offset_from = 0;
  std::size_t offset_to = 0;
  // Counted from 0. The reset value is the largest one, so that the first increment, which
  // wraps, gives position 0.
  std::size_t position = std::numeric_limits<std::size_t>::max();
  // After all filters; the buffer is reused between tokens.
  std::string text;
  std::size_t position_length = 1;

  // Back to the start state, keeping the text's buffer.
  void reset() {
    offset_from = 0;
    offset_to = 0;
    position = std::numeric_limits<std::size_t>::max();
    text.clear();
    position_length = 1;
  }

  friend bool operator==(const Token&, const Token&) = default;
};

}  // namespace quarnel
