// PreTokenizedStream: replays the tokens of a PreTokenizedString that it owns, unchanged and in
// list order (positions that repeat or jump, offsets outside the text). The stream belongs to
// one thread.
#pragma once

#include <cstdint>

#include "quarnel/src/tokenizer/pre_tokenized_string.h"
#include "quarnel/tokenizer_api/token_stream.h"

namespace quarnel {

// The text that token() and token_mut() throw before the first advance().
inline constexpr const char* kTokenStreamNotInitializedText =
    "TokenStream not initialized. You should call advance() at least once.";

class PreTokenizedStream final : public TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString tokenized_string)
      : tokenized_string_(std::move(tokenized_string)) {}

  bool advance() override;
  // Before the first advance(), or after advance() returned false, these throw
  // InvariantViolation: there is no current token.
  const Token& token() const override;
  Token& token_mut() override;

 private:
  std::int64_t num_tokens() const {
    return static_cast<std::int64_t>(tokenized_string_.tokens.size());
  }
  void check_current() const;

  PreTokenizedString tokenized_string_;
  std::int64_t current_token_ = -1;
};

}  // namespace quarnel
