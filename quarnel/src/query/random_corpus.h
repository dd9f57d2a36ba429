// Test support for differential tests: random texts over a few words of very different
// frequencies padded with filler. Header-only; used from the test's own thread.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quarnel::query_test {

// Words of very different frequencies; "absent" is in no document.
inline const std::vector<std::string> kCorpusWords = {"w0", "w1", "w2", "w3",
                                                      "w4", "w5", "absent"};

// How often each of kCorpusWords appears (percent of documents), up to how many times it is
// repeated, and up to how many fillers follow (exclusive bounds of the draws).
struct CorpusShape {
  std::vector<std::uint32_t> percent;
  std::uint64_t tf_range;
  std::uint64_t pad_range;
};

inline std::vector<std::string> random_texts(std::mt19937_64& rng, std::size_t n,
                                             const CorpusShape& shape) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    for (std::size_t w = 0; w < kCorpusWords.size(); ++w) {
      if (rng() % 100 >= shape.percent[w]) continue;
      for (std::uint64_t tf = 1 + rng() % shape.tf_range; tf > 0; --tf) {
        text += kCorpusWords[w] + " ";
      }
    }
    for (std::uint64_t k = rng() % shape.pad_range; k > 0; --k) text += "pad ";
    texts.push_back(text.empty() ? "pad" : text);
  }
  return texts;
}

}  // namespace quarnel::query_test
