// FacetTokenizer: over an encoded facet path (segments joined by the byte 0x00), the root
// facet (an empty token) and then every prefix of the path that ends before a separator or at
// the end, longest last. Every token has position 0, offsets 0..0 and position length 1. A
// tokenizer serves one stream at a time and belongs to one thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "quarnel/tokenizer_api/token_stream.h"

namespace quarnel {

class FacetTokenStream final : public TokenStream {
 public:
  FacetTokenStream(std::string_view encoded_path, Token& token)
      : text_(encoded_path), token_(&token) {}

  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  enum class State { kRootFacetNotEmitted, kUpToPosition, kTerminated };

  std::string_view text_;
  State state_ = State::kRootFacetNotEmitted;
  // The byte index of UpToPosition: the token text holds the path's bytes before it.
  std::size_t up_to_ = 0;
  Token* token_;
};

class FacetTokenizer {
 public:
  using Stream = FacetTokenStream;

  FacetTokenStream token_stream(std::string_view encoded_path) {
    token_.reset();
    token_.position = 0;
    return FacetTokenStream(encoded_path, token_);
  }

 private:
  Token token_;
};

}  // namespace quarnel
