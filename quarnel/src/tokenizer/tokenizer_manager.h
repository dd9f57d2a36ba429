// TokenizerManager: the registry of analyzers by name. Copies share one map behind one
// readers-writer lock, so a registration through any copy is seen by all. Any thread may call
// get and register_tokenizer; the lock is held only for the map operation (get clones under
// the shared lock), and each caller tokenizes with its own clone, without a lock.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quarnel/src/tokenizer/text_analyzer.h"

namespace quarnel {

class TokenizerManager {
 public:
  // An empty registry.
  TokenizerManager();
  // A new registry with "raw", "default", "en_stem" and "whitespace", registered in that
  // order (the registry every index carries).
  static TokenizerManager make_default();

  // Stores `analyzer` under `name`, replacing (and releasing) one already there.
  void register_tokenizer(std::string name, TextAnalyzer analyzer) const;
  // A clone of the analyzer registered under exactly `name` (byte-wise, case-sensitive), or
  // none. The caller owns the clone.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>()(name);
    }
  };
  struct Registry {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, TextAnalyzer, NameHash, std::equal_to<>>
        tokenizers;  // guarded by mutex
  };

  std::shared_ptr<Registry> tokenizers_;
};

}  // namespace quarnel
