// TextAnalyzer: one tokenizer with its chain of filters, boxed once (one virtual call per
// advance), and TextAnalyzerBuilder, which applies filters in the order they are added (the
// first added sees the tokenizer's tokens first). Copying an analyzer deep-copies the chain:
// a fresh token and fresh scratch buffers. An analyzer belongs to one thread; it serves one
// stream at a time and must outlive its streams.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "quarnel/tokenizer_api/tokenizer.h"

namespace quarnel {

template <Tokenizer T>
class TextAnalyzerBuilder;

class TextAnalyzer {
 public:
  // An analyzer of a bare tokenizer, without filters.
  template <Tokenizer T>
  TextAnalyzer(T tokenizer)  // NOLINT(google-explicit-constructor): a tokenizer is an analyzer
      : tokenizer_(std::make_unique<BoxedTokenizer<T>>(std::move(tokenizer))) {}
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}

  template <Tokenizer T>
  static TextAnalyzerBuilder<T> builder(T tokenizer) {
    return TextAnalyzerBuilder<T>(std::move(tokenizer));
  }

  TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  // A stream over `text`. It borrows this analyzer and `text`: both must outlive it, and the
  // analyzer serves no other stream meanwhile (checked in builds with assertions).
  BoxTokenStream token_stream(std::string_view text) { return tokenizer_->box_token_stream(text); }

 private:
  std::unique_ptr<BoxableTokenizer> tokenizer_;
};

template <Tokenizer T>
class TextAnalyzerBuilder {
 public:
  explicit TextAnalyzerBuilder(T tokenizer) : tokenizer_(std::move(tokenizer)) {}

  template <typename F>
    requires TokenFilter<F, T>
  auto filter(const F& filter) && {
    using Next = decltype(filter.transform(std::move(tokenizer_)));
    return TextAnalyzerBuilder<Next>(filter.transform(std::move(tokenizer_)));
  }
  TextAnalyzer build() && { return TextAnalyzer(std::move(tokenizer_)); }

 private:
  T tokenizer_;
};

}  // namespace quarnel
