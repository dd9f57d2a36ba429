// Writes the text-index benchmark corpus: one document per line, "doc-{n}", a tab, then 8 to 40
// words drawn from a Zipf distribution (exponent 1) over a vocabulary of 50,000 made-up words.
// The same seed gives the same file.
// Usage: gen_corpus <output file> [--docs N (1000000)] [--seed S (24)]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kVocabulary = 50'000;

// Distinct lower-case words of 2 to 11 letters, in random order (rank 1 is the first).
std::vector<std::string> make_vocabulary(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(2, 11);
  std::set<std::string> distinct;
  while (distinct.size() < kVocabulary) {
    std::string word(static_cast<std::size_t>(length(rng)), 'a');
    for (char& c : word) c = static_cast<char>(letter(rng));
    distinct.insert(std::move(word));
  }
  std::vector<std::string> words(distinct.begin(), distinct.end());
  std::shuffle(words.begin(), words.end(), rng);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_corpus <output file> [--docs N] [--seed S]\n");
    return 2;
  }
  const char* out_path = argv[1];
  std::uint64_t docs = 1'000'000;
  std::uint64_t seed = 24;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--docs") == 0) docs = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::mt19937_64 rng(seed);
  const std::vector<std::string> words = make_vocabulary(rng);
  // Zipf weights 1/rank as a cumulative table, sampled by binary search.
  std::vector<double> cumulative(words.size());
  double total = 0;
  for (std::size_t r = 0; r < words.size(); ++r) {
    total += 1.0 / static_cast<double>(r + 1);
    cumulative[r] = total;
  }
  std::uniform_real_distribution<double> uniform(0.0, total);
  std::uniform_int_distribution<int> doc_length(8, 40);
  std::FILE* out = std::fopen(out_path, "w");
  if (out == nullptr) {
    std::perror(out_path);
    return 1;
  }
  std::string line;
  for (std::uint64_t n = 0; n < docs; ++n) {
    line = "doc-" + std::to_string(n) + "\t";
    const int count = doc_length(rng);
    for (int w = 0; w < count; ++w) {
      const auto it = std::ranges::lower_bound(cumulative, uniform(rng));
      const auto rank = static_cast<std::size_t>(std::min<std::ptrdiff_t>(
          it - cumulative.begin(), static_cast<std::ptrdiff_t>(words.size()) - 1));
      if (w > 0) line += ' ';
      line += words[rank];
    }
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
      std::perror(out_path);
      return 1;
    }
  }
  if (std::fclose(out) != 0) {
    std::perror(out_path);
    return 1;
  }
  return 0;
}
