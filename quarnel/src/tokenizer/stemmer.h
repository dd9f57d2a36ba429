// Stemmer: replaces each token's text with its stem by the Snowball algorithm of a Language
// (libstemmer, UTF-8). A Snowball stemmer instance is not thread-safe: each StemmerFilter owns
// one, a copy opens its own, and its streams borrow it. A filtered tokenizer serves one stream
// at a time and belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quarnel/tokenizer_api/tokenizer.h"

struct sb_stemmer;

namespace quarnel {

enum class Language : std::uint8_t {
  kArabic = 0,
  kDanish = 1,
  kDutch = 2,
  kEnglish = 3,
  kFinnish = 4,
  kFrench = 5,
  kGerman = 6,
  kGreek = 7,
  kHungarian = 8,
  kItalian = 9,
  kNorwegian = 10,
  kPortuguese = 11,
  kRomanian = 12,
  kRussian = 13,
  kSpanish = 14,
  kSwedish = 15,
  kTamil = 16,
  kTurkish = 17,
};

inline constexpr std::size_t kNumLanguages = 18;

// The Snowball algorithm name: "arabic" ... "turkish".
const char* snowball_algorithm_name(Language language);

// One opened Snowball stemmer, owned. Opening it fails only when memory runs out, which throws
// std::bad_alloc.
class SnowballStemmer {
 public:
  explicit SnowballStemmer(Language language);
  SnowballStemmer(const SnowballStemmer& other) : SnowballStemmer(other.language_) {}
  SnowballStemmer& operator=(const SnowballStemmer& other);
  SnowballStemmer(SnowballStemmer&&) noexcept = default;
  SnowballStemmer& operator=(SnowballStemmer&&) noexcept = default;
  ~SnowballStemmer() = default;

  Language language() const { return language_; }
  // Replaces `text` with its stem, which is built in `buffer` and swapped in. A text longer
  // than INT_MAX bytes is left as it is. Out of memory inside the stemmer throws std::bad_alloc.
  void stem(std::string& text, std::string& buffer);

 private:
  struct Deleter {
    void operator()(sb_stemmer* stemmer) const;
  };

  Language language_;
  std::unique_ptr<sb_stemmer, Deleter> stemmer_;
};

template <typename Tail>
class StemmerTokenStream final : public TokenStream {
 public:
  StemmerTokenStream(Tail tail, SnowballStemmer& stemmer, std::string& buffer)
      : tail_(std::move(tail)), stemmer_(&stemmer), buffer_(&buffer) {}

  bool advance() override {
    if (!tail_.advance()) return false;
    stemmer_->stem(tail_.token_mut().text, *buffer_);
    return true;
  }
  const Token& token() const override { return tail_.token(); }
  Token& token_mut() override { return tail_.token_mut(); }

 private:
  Tail tail_;
  SnowballStemmer* stemmer_;
  std::string* buffer_;
};

template <Tokenizer Inner>
class StemmerFilter {
 public:
  using Stream = StemmerTokenStream<typename Inner::Stream>;

  StemmerFilter(Inner inner, Language language) : inner_(std::move(inner)), stemmer_(language) {}

  Stream token_stream(std::string_view text) {
    return Stream(inner_.token_stream(text), stemmer_, buffer_);
  }

 private:
  Inner inner_;
  SnowballStemmer stemmer_;
  // The stem's copy out of the stemmer's own buffer; kept here so that a stream allocates it
  // once per filter, not once per text.
  std::string buffer_;
};

class Stemmer {
 public:
  explicit Stemmer(Language language) : stemmer_algorithm_(language) {}

  template <Tokenizer Inner>
  StemmerFilter<Inner> transform(Inner tokenizer) const {
    return StemmerFilter<Inner>(std::move(tokenizer), stemmer_algorithm_);
  }

 private:
  Language stemmer_algorithm_;
};

}  // namespace quarnel
