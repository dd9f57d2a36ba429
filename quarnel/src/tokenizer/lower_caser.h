// LowerCaser: lower-cases each token's text character by character (see lowercase_mapping.h):
// in place when every byte is ASCII, else through the filter's scratch buffer, which is then
// swapped with the token text. Offsets and positions are kept; the text may grow. Bytes that
// are not valid UTF-8 are kept as they are. A filtered tokenizer serves one stream at a time
// and belongs to one thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "quarnel/tokenizer_api/tokenizer.h"

namespace quarnel {

// Lower-cases `text`, using `buffer` as the scratch buffer for a text that is not all ASCII
// (the two are swapped then). Allocates only while the buffers grow.
void to_lowercase(std::string& text, std::string& buffer);

template <typename Tail>
class LowerCaserTokenStream final : public TokenStream {
 public:
  LowerCaserTokenStream(Tail tail, std::string& buffer)
      : buffer_(&buffer), tail_(std::move(tail)) {}

  bool advance() override {
    if (!tail_.advance()) return false;
    to_lowercase(tail_.token_mut().text, *buffer_);
    return true;
  }
  const Token& token() const override { return tail_.token(); }
  Token& token_mut() override { return tail_.token_mut(); }

 private:
  std::string* buffer_;
  Tail tail_;
};

template <Tokenizer Inner>
class LowerCaserFilter {
 public:
  using Stream = LowerCaserTokenStream<typename Inner::Stream>;

  explicit LowerCaserFilter(Inner tokenizer) : tokenizer_(std::move(tokenizer)) {}

  Stream token_stream(std::string_view text) {
    buffer_.clear();
    return Stream(tokenizer_.token_stream(text), buffer_);
  }

 private:
  Inner tokenizer_;
  std::string buffer_;
};

class LowerCaser {
 public:
  template <Tokenizer Inner>
  LowerCaserFilter<Inner> transform(Inner tokenizer) const {
    return LowerCaserFilter<Inner>(std::move(tokenizer));
  }
};

}  // namespace quarnel
