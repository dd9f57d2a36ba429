#include "quarnel/src/tokenizer/stemmer.h"

#include <libstemmer.h>

#include <array>
#include <climits>
#include <new>

namespace quarnel {
namespace {

constexpr std::array<const char*, kNumLanguages> kAlgorithmNames = {
    "arabic",   "danish",  "dutch",     "english", "finnish",   "french",
    "german",   "greek",   "hungarian", "italian", "norwegian", "portuguese",
    "romanian", "russian", "spanish",   "swedish", "tamil",     "turkish",
};

}  // namespace

const char* snowball_algorithm_name(Language language) {
  return kAlgorithmNames[static_cast<std::size_t>(language)];
}

void SnowballStemmer::Deleter::operator()(sb_stemmer* stemmer) const { sb_stemmer_delete(stemmer); }

SnowballStemmer::SnowballStemmer(Language language)
    : language_(language), stemmer_(sb_stemmer_new(snowball_algorithm_name(language), "UTF_8")) {
  // Every name above is one the library knows, so a null stemmer means memory ran out.
  if (stemmer_ == nullptr) throw std::bad_alloc();
}

SnowballStemmer& SnowballStemmer::operator=(const SnowballStemmer& other) {
  if (this != &other) *this = SnowballStemmer(other);
  return *this;
}

void SnowballStemmer::stem(std::string& text, std::string& buffer) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return;
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer_.get(), reinterpret_cast<const sb_symbol*>(text.data()),
                      static_cast<int>(text.size()));
  if (stem == nullptr) throw std::bad_alloc();
  // The stem lives in the stemmer's own buffer until its next call: copy it out.
  buffer.assign(reinterpret_cast<const char*>(stem),
                static_cast<std::size_t>(sb_stemmer_length(stemmer_.get())));
  text.swap(buffer);
}

}  // namespace quarnel
