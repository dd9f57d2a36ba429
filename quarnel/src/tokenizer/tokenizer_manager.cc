/*
 * Builds the standard analyzer chains and keeps them by name in a map reached through a shared
 * pointer. Registering takes the lock exclusively, while lookup takes it shared and returns a
 * copy, so callers never tokenize with the stored analyzer itself.
 */
#include "quarnel/src/tokenizer/tokenizer_manager.h"

#include <mutex>
#include <utility>

#include "quarnel/src/tokenizer/lower_caser.h"
#include "quarnel/src/tokenizer/raw_tokenizer.h"
#include "quarnel/src/tokenizer/remove_long_filter.h"
#include "quarnel/src/tokenizer/simple_tokenizer.h"
#include "quarnel/src/tokenizer/stemmer.h"
#include "quarnel/src/tokenizer/whitespace_tokenizer.h"

namespace quarnel {
namespace {

// Tokens of 40 bytes or more, measured before lower-casing, are dropped by both word analyzers.
constexpr std::size_t kDefaultLengthLimit = 40;

}  // namespace

TokenizerManager::TokenizerManager() : tokenizers_(std::make_shared<Registry>()) {}

TokenizerManager TokenizerManager::make_default() {
  TokenizerManager manager;
  manager.register_tokenizer("raw", TextAnalyzer(RawTokenizer()));
  manager.register_tokenizer("default", TextAnalyzer::builder(SimpleTokenizer())
                                            .filter(RemoveLongFilter::limit(kDefaultLengthLimit))
                                            .filter(LowerCaser())
                                            .build());
  // The stemmer comes last because the Snowball algorithms expect lower-case input.
  manager.register_tokenizer("en_stem", TextAnalyzer::builder(SimpleTokenizer())
                                            .filter(RemoveLongFilter::limit(kDefaultLengthLimit))
                                            .filter(LowerCaser())
                                            .filter(Stemmer(Language::kEnglish))
                                            .build());
  manager.register_tokenizer("whitespace", TextAnalyzer(WhitespaceTokenizer()));
  return manager;
}

void TokenizerManager::register_tokenizer(std::string name, TextAnalyzer analyzer) const {
  {
    std::unique_lock lock(tokenizers_->mutex);
    // When the name is taken, try_emplace leaves its arguments unmoved, so `analyzer` still holds
    // the new value for the swap below.
    auto [it, inserted] = tokenizers_->tokenizers.try_emplace(std::move(name), std::move(analyzer));
    if (inserted) return;
    // The replaced analyzer ends up in `analyzer` and is released after the lock.
    std::swap(it->second, analyzer);
  }
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock lock(tokenizers_->mutex);
  const auto it = tokenizers_->tokenizers.find(name);
  if (it == tokenizers_->tokenizers.end()) return std::nullopt;
  // The copy is built before the lock is released, so a registration under the same name cannot
  // replace the analyzer halfway through cloning.
  return it->second;
}

}  // namespace quarnel
