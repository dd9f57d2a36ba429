// Test support: the tokens of a stream as values, and a readable form of them for failure
// messages. Single-threaded.
#pragma once

#include <string>
#include <vector>

#include "quarnel/tokenizer_api/token_stream.h"

namespace quarnel {

// What a test compares of a token: its text, position and offsets.
struct TokenView {
  std::string text;
  std::size_t position = 0;
  std::size_t offset_from = 0;
  std::size_t offset_to = 0;

  friend bool operator==(const TokenView&, const TokenView&) = default;
};

inline std::vector<TokenView> collect_tokens(TokenStream& stream) {
  std::vector<TokenView> tokens;
  stream.process([&](const Token& token) {
    tokens.push_back({token.text, token.position, token.offset_from, token.offset_to});
  });
  return tokens;
}

inline std::vector<std::string> token_texts(TokenStream& stream) {
  std::vector<std::string> texts;
  stream.process([&](const Token& token) { texts.push_back(token.text); });
  return texts;
}

// gtest prints a TokenView through this.
inline void PrintTo(const TokenView& token, std::ostream* out) {
  *out << '"' << token.text << "\" @" << token.position << " [" << token.offset_from << ".."
       << token.offset_to << ")";
}

}  // namespace quarnel
