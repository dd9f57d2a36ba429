// SimpleTokenizer: tokens are the runs of alphanumeric characters (see alphanumeric.h); every
// other character separates, and so does each byte that is not valid UTF-8. Offsets count
// bytes of the text. A tokenizer serves one stream at a time and belongs to one thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "quarnel/src/tokenizer/alphanumeric.h"
#include "quarnel/tokenizer_api/token_stream.h"

namespace quarnel {

class SimpleTokenStream final : public TokenStream {
 public:
  SimpleTokenStream(std::string_view text, Token& token)
      : text_(text), token_(&token), table_(&AlphanumericTable::get()) {}

  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  // Byte index of the next character to read.
  std::size_t next_ = 0;
  Token* token_;
  const AlphanumericTable* table_;
};

class SimpleTokenizer {
 public:
  using Stream = SimpleTokenStream;

  SimpleTokenStream token_stream(std::string_view text) {
    token_.reset();
    return SimpleTokenStream(text, token_);
  }

 private:
  Token token_;
};

}  // namespace quarnel
