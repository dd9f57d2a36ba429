// RemoveLongFilter: keeps only the tokens whose text is strictly shorter than the limit in
// UTF-8 bytes. A dropped token keeps the position the tokenizer gave it, so the positions of
// the kept ones have a gap. A filtered tokenizer serves one stream at a time and belongs to
// one thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "quarnel/tokenizer_api/tokenizer.h"

namespace quarnel {

template <typename Tail>
class RemoveLongFilterStream final : public TokenStream {
 public:
  RemoveLongFilterStream(Tail tail, std::size_t token_length_limit)
      : tail_(std::move(tail)), token_length_limit_(token_length_limit) {}

  bool advance() override {
    while (tail_.advance()) {
      if (tail_.token().text.size() < token_length_limit_) return true;
    }
    return false;
  }
  const Token& token() const override { return tail_.token(); }
  Token& token_mut() override { return tail_.token_mut(); }

 private:
  Tail tail_;
  std::size_t token_length_limit_;
};

template <Tokenizer Inner>
class RemoveLongFilterWrapper {
 public:
  using Stream = RemoveLongFilterStream<typename Inner::Stream>;

  RemoveLongFilterWrapper(Inner inner, std::size_t length_limit)
      : inner_(std::move(inner)), length_limit_(length_limit) {}

  Stream token_stream(std::string_view text) {
    return Stream(inner_.token_stream(text), length_limit_);
  }

 private:
  Inner inner_;
  std::size_t length_limit_;
};

class RemoveLongFilter {
 public:
  static RemoveLongFilter limit(std::size_t length_limit) { return RemoveLongFilter(length_limit); }

  template <Tokenizer Inner>
  RemoveLongFilterWrapper<Inner> transform(Inner tokenizer) const {
    return RemoveLongFilterWrapper<Inner>(std::move(tokenizer), length_limit_);
  }

 private:
  explicit RemoveLongFilter(std::size_t length_limit) : length_limit_(length_limit) {}

  std::size_t length_limit_;
};

}  // namespace quarnel
