// WhitespaceTokenizer: tokens are the runs between the five ASCII separators tab, line feed,
// form feed, carriage return and space. Every other character is a token character (vertical
// tab, U+0085 and U+00A0 included), and so is each byte that is not valid UTF-8. Offsets count
// bytes of the text. A tokenizer serves one stream at a time and belongs to one thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "quarnel/tokenizer_api/token_stream.h"

namespace quarnel {

class WhitespaceTokenStream final : public TokenStream {
 public:
  WhitespaceTokenStream(std::string_view text, Token& token) : text_(text), token_(&token) {}

  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  std::size_t next_ = 0;
  Token* token_;
};

class WhitespaceTokenizer {
 public:
  using Stream = WhitespaceTokenStream;

  WhitespaceTokenStream token_stream(std::string_view text) {
    token_.reset();
    return WhitespaceTokenStream(text, token_);
  }

 private:
  Token token_;
};

}  // namespace quarnel
