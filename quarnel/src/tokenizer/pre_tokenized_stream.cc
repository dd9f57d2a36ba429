#include "quarnel/src/tokenizer/pre_tokenized_stream.h"

#include "src/util/error.h"

namespace quarnel {

bool PreTokenizedStream::advance() {
  // Stops one past the last token, so that calls past the end cannot overflow the index.
  if (current_token_ < num_tokens()) ++current_token_;
  return current_token_ < num_tokens();
}

void PreTokenizedStream::check_current() const {
  VX_INVARIANT(current_token_ >= 0, kTokenStreamNotInitializedText);
  VX_INVARIANT(current_token_ < num_tokens(),
               "TokenStream exhausted: advance() returned false, there is no current token.");
}

const Token& PreTokenizedStream::token() const {
  check_current();
  return tokenized_string_.tokens[static_cast<std::size_t>(current_token_)];
}

Token& PreTokenizedStream::token_mut() {
  check_current();
  return tokenized_string_.tokens[static_cast<std::size_t>(current_token_)];
}

}  // namespace quarnel
