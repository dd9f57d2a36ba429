// RawTokenizer: the whole text as one token (offsets 0 to its length, position 0), the empty
// text included. A tokenizer serves one stream at a time and belongs to one thread.
#pragma once

#include <string_view>

#include "quarnel/tokenizer_api/token_stream.h"

namespace quarnel {

class RawTokenStream final : public TokenStream {
 public:
  explicit RawTokenStream(Token& token) : token_(&token) {}

  bool advance() override {
    const bool result = has_token_;
    has_token_ = false;
    return result;
  }
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  Token* token_;
  bool has_token_ = true;
};

class RawTokenizer {
 public:
  using Stream = RawTokenStream;

  RawTokenStream token_stream(std::string_view text);

 private:
  Token token_;
};

}  // namespace quarnel
