// TokenStream: the interface of every tokenizer's and filter's stream of tokens, and
// BoxTokenStream, which owns a stream of any concrete type and forwards to it. A stream
// borrows the token (and the scratch buffers) of the tokenizer that made it, and the text it
// reads: both must outlive it. A stream belongs to one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "quarnel/tokenizer_api/token.h"

namespace quarnel {

class TokenStream {
 public:
  TokenStream() = default;
  virtual ~TokenStream() = default;
  // Two streams on one borrowed token would overwrite each other's tokens: move only.
  TokenStream(const TokenStream&) = delete;
  TokenStream& operator=(const TokenStream&) = delete;
  TokenStream(TokenStream&&) = default;
  TokenStream& operator=(TokenStream&&) = default;

  // Moves to the next token. False once the stream is exhausted, and on every later call.
  virtual bool advance() = 0;
  // The current token: meaningful only after an advance() that returned true.
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;

  // The token that a successful advance() makes current, or nullptr once exhausted.
  const Token* next() { return advance() ? &token() : nullptr; }
  // Calls `sink` with every remaining token, in stream order.
  template <typename Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token());
  }
};

// In builds with assertions, counts the streams open on one tokenizer, so that opening a
// second while the first still borrows the token is caught (see BoxedTokenizer). Empty and
// free otherwise.
class StreamLease {
 public:
  StreamLease() = default;
#ifndef NDEBUG
  explicit StreamLease(std::size_t& open_streams) : open_streams_(&open_streams) { ++open_streams; }
  StreamLease(StreamLease&& other) noexcept
      : open_streams_(std::exchange(other.open_streams_, nullptr)) {}
  StreamLease& operator=(StreamLease&& other) noexcept {
    if (this != &other) {
      release();
      open_streams_ = std::exchange(other.open_streams_, nullptr);
    }
    return *this;
  }
  ~StreamLease() { release(); }

 private:
  void release() {
    if (open_streams_ != nullptr) --*open_streams_;
    open_streams_ = nullptr;
  }

  std::size_t* open_streams_ = nullptr;
#endif
};

// A stream of any concrete type behind one pointer: one virtual call per advance().
class BoxTokenStream final : public TokenStream {
 public:
  explicit BoxTokenStream(std::unique_ptr<TokenStream> inner, StreamLease lease = StreamLease())
      : inner_(std::move(inner)), lease_(std::move(lease)) {}

  bool advance() override { return inner_->advance(); }
  const Token& token() const override { return inner_->token(); }
  Token& token_mut() override { return inner_->token_mut(); }

 private:
  std::unique_ptr<TokenStream> inner_;
  [[no_unique_address]] StreamLease lease_;
};

}  // namespace quarnel
