// Writes the text benchmarks' corpus: one document per line, "doc-{n}", a tab, then its words.
// Words are drawn from a Zipf distribution (exponent 1) over the words of
// /usr/share/dict/american-english (lower-cased, letters only; 50,000 made-up words when that
// list is absent), in seeded random rank order. Lengths are log-normal (median 18 words) with a
// tail well beyond 40, so that quantised field norms matter. A few two- and three-word phrases
// are planted at chosen document frequencies. Beside the output it writes the first 100,000
// documents as "<stem>_100k.tsv", and query files from that cut: "<stem>_queries_<band>.txt" with
// up to 100 words per document-frequency band and "<stem>_phrases.txt" with the planted phrases.
// The same seed and word list give the same files. A tool, not a benchmark.
// Usage: gen_corpus <output file> [--docs N (1000000)] [--seed S (24)]
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::size_t kSyntheticVocabulary = 50'000;
constexpr std::uint64_t kCutDocs = 100'000;
constexpr std::size_t kQueriesPerBand = 100;
constexpr const char* kWordList = "/usr/share/dict/american-english";

// Distinct lower-case words of 2 to 11 letters.
std::vector<std::string> synthetic_vocabulary(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(2, 11);
  std::set<std::string> distinct;
  while (distinct.size() < kSyntheticVocabulary) {
    std::string word(static_cast<std::size_t>(length(rng)), 'a');
    for (char& c : word) c = static_cast<char>(letter(rng));
    distinct.insert(std::move(word));
  }
  return {distinct.begin(), distinct.end()};
}

// The word list's entries made of ASCII letters only, lower-cased and distinct; empty when the
// list is missing.
std::vector<std::string> listed_vocabulary() {
  std::ifstream in(kWordList);
  std::set<std::string> distinct;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2) continue;
    bool letters = true;
    for (char& c : line) {
      if (!std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) > 127) {
        letters = false;
        break;
      }
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (letters) distinct.insert(line);
  }
  return {distinct.begin(), distinct.end()};
}

// Words in rank order (rank 1 first).
std::vector<std::string> vocabulary(std::mt19937_64& rng) {
  std::vector<std::string> words = listed_vocabulary();
  if (words.empty()) {
    std::fprintf(stderr, "gen_corpus: %s not found, using made-up words\n", kWordList);
    words = synthetic_vocabulary(rng);
  }
  std::shuffle(words.begin(), words.end(), rng);
  return words;
}

struct Planted {
  std::vector<std::string> words;
  double doc_fraction;
};

// Phrases of mid-frequency words (ranks 200 to 2,000), planted in about 1 %, 0.1 % and 0.01 %
// of the documents.
std::vector<Planted> planted_phrases(const std::vector<std::string>& words) {
  std::vector<Planted> phrases;
  const double fractions[] = {0.01, 0.001, 0.0001};
  std::size_t rank = 200;
  for (double fraction : fractions) {
    for (std::size_t length : {2u, 3u}) {
      Planted p{{}, fraction};
      for (std::size_t i = 0; i < length; ++i) p.words.push_back(words[rank++ % words.size()]);
      rank += 300;
      phrases.push_back(std::move(p));
    }
  }
  return phrases;
}

class Writer {
 public:
  explicit Writer(const std::string& path) : path_(path), out_(std::fopen(path.c_str(), "w")) {
    if (out_ == nullptr) std::perror(path.c_str());
  }
  ~Writer() {
    if (out_ != nullptr) std::fclose(out_);
  }
  bool ok() const { return out_ != nullptr; }
  bool write(const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), out_) == text.size()) return true;
    std::perror(path_.c_str());
    return false;
  }
  bool close() {
    const bool closed = std::fclose(out_) == 0;
    out_ = nullptr;
    if (!closed) std::perror(path_.c_str());
    return closed;
  }

 private:
  std::string path_;
  std::FILE* out_;
};

std::string stem_of(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// Up to kQueriesPerBand words per document-frequency band of the cut, in seeded random order.
bool write_band_queries(const std::string& stem,
                        const std::unordered_map<std::string, std::uint32_t>& doc_freq,
                        std::mt19937_64& rng) {
  struct Band {
    const char* name;
    std::uint32_t low, high;
  };
  const Band bands[] = {{"1-10", 1, 10},
                        {"10-100", 10, 100},
                        {"100-1k", 100, 1'000},
                        {"1k-10k", 1'000, 10'000},
                        {"10k-plus", 10'000, UINT32_MAX}};
  for (const Band& band : bands) {
    std::vector<std::string> members;
    for (const auto& [word, df] : doc_freq) {
      if (df >= band.low && df < band.high) members.push_back(word);
    }
    std::ranges::sort(members);
    std::shuffle(members.begin(), members.end(), rng);
    if (members.size() > kQueriesPerBand) members.resize(kQueriesPerBand);
    Writer out(stem + "_queries_" + band.name + ".txt");
    if (!out.ok()) return false;
    for (const std::string& word : members) {
      if (!out.write(word + "\n")) return false;
    }
    if (!out.close()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_corpus <output file> [--docs N] [--seed S]\n");
    return 2;
  }
  const std::string out_path = argv[1];
  std::uint64_t docs = 1'000'000;
  std::uint64_t seed = 24;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--docs") == 0) docs = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::mt19937_64 rng(seed);
  const std::vector<std::string> words = vocabulary(rng);
  const std::vector<Planted> phrases = planted_phrases(words);
  // Zipf weights 1/rank as a cumulative table, sampled by binary search.
  std::vector<double> cumulative(words.size());
  double total = 0;
  for (std::size_t r = 0; r < words.size(); ++r) {
    total += 1.0 / static_cast<double>(r + 1);
    cumulative[r] = total;
  }
  std::uniform_real_distribution<double> uniform(0.0, total);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::lognormal_distribution<double> doc_length(std::log(18.0), 0.5);

  const std::string stem = stem_of(out_path);
  Writer out(out_path);
  Writer cut(stem + "_100k.tsv");
  if (!out.ok() || !cut.ok()) return 1;
  std::unordered_map<std::string, std::uint32_t> doc_freq;
  std::vector<std::string> doc;
  std::string line;
  for (std::uint64_t n = 0; n < docs; ++n) {
    const auto count = static_cast<std::size_t>(
        std::clamp(std::llround(doc_length(rng)), 1LL, 400LL));
    doc.clear();
    for (std::size_t w = 0; w < count; ++w) {
      const auto it = std::ranges::lower_bound(cumulative, uniform(rng));
      doc.push_back(words[static_cast<std::size_t>(std::min<std::ptrdiff_t>(
          it - cumulative.begin(), static_cast<std::ptrdiff_t>(words.size()) - 1))]);
    }
    for (const Planted& p : phrases) {
      if (unit(rng) >= p.doc_fraction || doc.size() < p.words.size()) continue;
      const std::size_t at = static_cast<std::size_t>(rng() % (doc.size() - p.words.size() + 1));
      std::ranges::copy(p.words, doc.begin() + static_cast<std::ptrdiff_t>(at));
    }
    line = "doc-" + std::to_string(n) + "\t";
    for (std::size_t w = 0; w < doc.size(); ++w) {
      if (w > 0) line += ' ';
      line += doc[w];
    }
    line += '\n';
    if (!out.write(line)) return 1;
    if (n < kCutDocs) {
      if (!cut.write(line)) return 1;
      std::sort(doc.begin(), doc.end());
      doc.erase(std::unique(doc.begin(), doc.end()), doc.end());
      for (const std::string& word : doc) ++doc_freq[word];
    }
  }
  if (!out.close() || !cut.close()) return 1;
  if (!write_band_queries(stem, doc_freq, rng)) return 1;
  Writer phrase_file(stem + "_phrases.txt");
  if (!phrase_file.ok()) return 1;
  for (const Planted& p : phrases) {
    std::string text;
    for (const std::string& w : p.words) text += (text.empty() ? "" : " ") + w;
    if (!phrase_file.write(text + "\n")) return 1;
  }
  return phrase_file.close() ? 0 : 1;
}
