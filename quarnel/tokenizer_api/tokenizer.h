// The tokenizer interfaces. A Tokenizer is a copyable value whose token_stream(text) gives a
// concrete stream (its Stream type) that borrows the tokenizer's token; a TokenFilter's
// transform wraps a tokenizer into another one, so that a whole chain is one concrete type.
// BoxableTokenizer erases that type once (BoxedTokenizer), so that a chain costs one virtual
// call per advance(). A tokenizer serves one stream at a time and belongs to one thread; clone
// it to serve several.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "quarnel/tokenizer_api/token_stream.h"
#include "src/util/error.h"

namespace quarnel {

// The stream type is asked first: a type without one is rejected before its copyability is
// asked, which for a type convertible from tokenizers would ask this concept again.
template <typename T>
concept Tokenizer = std::derived_from<typename T::Stream, TokenStream> &&
                    std::copy_constructible<T> && requires(T& tokenizer, std::string_view text) {
                      { tokenizer.token_stream(text) } -> std::same_as<typename T::Stream>;
                    };

template <typename F, typename T>
concept TokenFilter = Tokenizer<T> && requires(const F& filter, T tokenizer) {
  { filter.transform(std::move(tokenizer)) } -> Tokenizer;
};

class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;

  // A boxed stream over `text`, which must outlive it, as must this tokenizer.
  virtual BoxTokenStream box_token_stream(std::string_view text) = 0;
  // A deep copy: its own token and scratch buffers.
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

template <Tokenizer T>
class BoxedTokenizer final : public BoxableTokenizer {
 public:
  explicit BoxedTokenizer(T tokenizer) : tokenizer_(std::move(tokenizer)) {}
  // The count of open streams is this value's own, never copied.
  BoxedTokenizer(const BoxedTokenizer& other) : tokenizer_(other.tokenizer_) {}
  BoxedTokenizer& operator=(const BoxedTokenizer&) = delete;

  // In builds with assertions, a second stream opened while one is still open throws
  // InvariantViolation: both would share the one token.
  BoxTokenStream box_token_stream(std::string_view text) override {
#ifndef NDEBUG
    VX_INVARIANT(open_streams_ == 0,
                 "A tokenizer serves one token stream at a time: clone it to serve several");
    StreamLease lease(open_streams_);
#else
    StreamLease lease;
#endif
    return BoxTokenStream(std::make_unique<typename T::Stream>(tokenizer_.token_stream(text)),
                          std::move(lease));
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<BoxedTokenizer>(*this);
  }

 private:
  T tokenizer_;
#ifndef NDEBUG
  std::size_t open_streams_ = 0;
#endif
};

}  // namespace quarnel
