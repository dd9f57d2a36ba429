// Text query latency, top-10 collection, side by side in one run:
// - single terms: block skipping (the term weight's own pruning loop) against the plain loop
//   that scores every match (the same TermQuery inside BoostQuery(..., 1.0), whose weight takes
//   the default loop), per document-frequency band: p50 and p99 of each and the ratio of the
//   medians. Both must return the same hits (checked).
// - phrases from the corpus's most frequent bigrams and trigrams: exact, slop 2 and slop 10, and
//   phrase prefixes (the last word cut to its first three bytes), each against the AND of the
//   same (complete) words: p50 and p99 of each and the ratio of the medians.
// The corpus is the generated one (its first --docs documents; make bench-corpus) and WordNet
// glosses when installed; a missing corpus gives a skip line.
// Usage: text_query_bench [--corpus PATH] [--docs N (100000)] [--wordnet DIR] [--reps N (21)]
//                         [--terms-per-band N (12)] [--phrases N (12)]
#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/text_query_support.h"
#include "quarnel/src/query/boolean_query.h"
#include "quarnel/src/query/boost_query.h"
#include "quarnel/src/query/phrase_prefix_query.h"
#include "quarnel/src/query/phrase_query.h"
#include "quarnel/src/query/term_query.h"

namespace {

using text_bench::Clock;
using text_bench::Doc;
using text_bench::die;
using text_query_bench::kBands;

struct Options {
  text_query_bench::CorpusOptions corpora;
  std::size_t reps = 21;
  std::size_t terms_per_band = 12;
  std::size_t phrases = 12;
};

using Hit = std::pair<float, quarnel::DocId>;

// The best 10 by score; the threshold is the 10th score once there are 10, so a later document
// that only ties it is not reported.
std::vector<Hit> top10(const quarnel::Weight& weight, const quarnel::SegmentReader& reader) {
  std::priority_queue<Hit, std::vector<Hit>, std::greater<>> heap;
  auto done = weight.for_each_pruning(std::numeric_limits<float>::lowest(), reader,
                                      [&](quarnel::DocId doc, float score) {
                                        heap.emplace(score, doc);
                                        if (heap.size() > 10) heap.pop();
                                        return heap.size() == 10
                                                   ? heap.top().first
                                                   : std::numeric_limits<float>::lowest();
                                      });
  if (!done) die("text_query_bench", done.error().display());
  std::vector<Hit> hits;
  while (!heap.empty()) {
    hits.push_back(heap.top());
    heap.pop();
  }
  return hits;
}

double time_us(const quarnel::Weight& weight, const quarnel::SegmentReader& reader,
               std::vector<Hit>& hits) {
  const auto start = Clock::now();
  hits = top10(weight, reader);
  return text_bench::ms_since(start) * 1000.0;
}

// The `n` word sequences of `length` distinct words found in the most documents.
std::vector<std::vector<std::string>> frequent_ngrams(const text_query_bench::Analyzed& analyzed,
                                                     std::size_t length, std::size_t n) {
  std::unordered_map<std::string, std::uint64_t> doc_count;
  for (const auto& tokens : analyzed.tokens) {
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i + length <= tokens.size(); ++i) {
      std::unordered_set<std::string> distinct(tokens.begin() + i, tokens.begin() + i + length);
      if (distinct.size() != length) continue;
      std::string key = tokens[i];
      for (std::size_t k = 1; k < length; ++k) key += " " + tokens[i + k];
      if (seen.insert(key).second) ++doc_count[key];
    }
  }
  std::vector<std::pair<std::uint64_t, std::string>> ranked;
  for (auto& [key, count] : doc_count) ranked.emplace_back(count, key);
  std::sort(ranked.begin(), ranked.end(), std::greater<>());
  std::vector<std::vector<std::string>> out;
  for (std::size_t k = 0; k < std::min(n, ranked.size()); ++k) {
    std::vector<std::string> words;
    std::string_view rest = ranked[k].second;
    while (!rest.empty()) {
      const auto space = rest.find(' ');
      words.emplace_back(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    out.push_back(std::move(words));
  }
  return out;
}

struct PhraseClass {
  const char* name;
  std::size_t length;
  std::uint32_t slop;
  bool prefix;
};
constexpr PhraseClass kPhraseClasses[] = {
    {"exact 2", 2, 0, false},  {"exact 3", 3, 0, false},  {"slop 2, 2", 2, 2, false},
    {"slop 2, 3", 3, 2, false}, {"slop 10, 2", 2, 10, false}, {"slop 10, 3", 3, 10, false},
    {"prefix 2", 2, 0, true},  {"prefix 3", 3, 0, true},
};

std::unique_ptr<quarnel::Query> phrase_of(const text_bench::StoreSchema& s,
                                          const std::vector<std::string>& words,
                                          const PhraseClass& c) {
  std::vector<quarnel::PhraseTerm> terms;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    if (c.prefix && i + 1 == words.size()) word.resize(std::min<std::size_t>(3, word.size()));
    terms.emplace_back(static_cast<std::uint32_t>(i), quarnel::Term::from_field_text(s.text, word));
  }
  if (c.prefix) {
    return std::make_unique<quarnel::PhrasePrefixQuery>(
        quarnel::PhrasePrefixQuery::new_with_offset(std::move(terms)));
  }
  return std::make_unique<quarnel::PhraseQuery>(
      quarnel::PhraseQuery::new_with_offset_and_slop(std::move(terms), c.slop));
}

std::unique_ptr<quarnel::Query> and_of(const text_bench::StoreSchema& s,
                                       const std::vector<std::string>& words) {
  std::vector<quarnel::BooleanQuery::Clause> clauses;
  for (const std::string& word : words) {
    clauses.emplace_back(quarnel::Occur::Must,
                         std::make_unique<quarnel::TermQuery>(
                             quarnel::Term::from_field_text(s.text, word),
                             quarnel::IndexRecordOption::kWithFreqs));
  }
  return std::make_unique<quarnel::BooleanQuery>(std::move(clauses));
}

void run_phrases(const text_bench::StoreSchema& s, const text_query_bench::Analyzed& analyzed,
                 const quarnel::EnableScoring& scoring, const quarnel::SegmentReader& segment,
                 const Options& o) {
  std::printf("  %-10s %5s %12s %12s %12s %12s %8s %8s\n", "phrases", "n", "phrase p50 us",
              "phrase p99 us", "AND p50 us", "AND p99 us", "ratio", "hits");
  const auto bigrams = frequent_ngrams(analyzed, 2, o.phrases);
  const auto trigrams = frequent_ngrams(analyzed, 3, o.phrases);
  for (const PhraseClass& c : kPhraseClasses) {
    const auto& ngrams = c.length == 2 ? bigrams : trigrams;
    if (ngrams.empty()) continue;
    std::vector<double> phrase_us;
    std::vector<double> and_us;
    std::size_t hits = 0;
    for (const auto& words : ngrams) {
      auto phrase = phrase_of(s, words, c)->weight(scoring);
      auto conjunction = and_of(s, words)->weight(scoring);
      if (!phrase || !conjunction) die("text_query_bench", "a phrase weight failed to compile");
      std::vector<Hit> a;
      std::vector<Hit> b;
      for (std::size_t rep = 0; rep < o.reps; ++rep) {
        phrase_us.push_back(time_us(**phrase, segment, a));
        and_us.push_back(time_us(**conjunction, segment, b));
      }
      hits += a.size();
    }
    const double phrase50 = text_bench::median(phrase_us);
    const double and50 = text_bench::median(and_us);
    std::printf("  %-10s %5zu %12.1f %12.1f %12.1f %12.1f %8.3f %8.1f\n", c.name, ngrams.size(),
                phrase50, text_bench::percentile(phrase_us, 99), and50,
                text_bench::percentile(and_us, 99), phrase50 / and50,
                static_cast<double>(hits) / static_cast<double>(ngrams.size()));
  }
}

void run(const std::string& name, const std::vector<Doc>& docs, const Options& o) {
  const text_bench::StoreSchema s = text_bench::store_schema();
  const auto indexed = text_query_bench::single_segment(s, docs, "text_query_bench");
  const quarnel::SegmentReader& segment = indexed.searcher.segment_reader(0);
  const auto analyzed = text_query_bench::analyze(docs, "text_query_bench", true);
  const auto scoring = quarnel::EnableScoring::enabled_from_searcher(indexed.searcher);
  std::printf("text_query_bench: %s, %zu documents, cpu %s; single terms, top 10, %zu reps\n",
              name.c_str(), docs.size(), text_bench::cpu_model().c_str(), o.reps);
  std::printf("  %-10s %5s %12s %12s %12s %12s %8s\n", "band", "terms", "skip p50 us",
              "skip p99 us", "plain p50 us", "plain p99 us", "ratio");
  for (const auto& band : kBands) {
    const auto words = text_query_bench::band_terms(analyzed, band, o.terms_per_band);
    if (words.empty()) continue;
    std::vector<double> skip;
    std::vector<double> plain;
    for (const std::string& word : words) {
      auto term = std::make_unique<quarnel::TermQuery>(
          quarnel::Term::from_field_text(s.text, word), quarnel::IndexRecordOption::kWithFreqs);
      auto skipping = term->weight(scoring);
      const quarnel::BoostQuery boosted(term->box_clone(), 1.0f);
      auto scanning = boosted.weight(scoring);
      if (!skipping || !scanning) die("text_query_bench", "a weight failed to compile");
      std::vector<Hit> a;
      std::vector<Hit> b;
      for (std::size_t rep = 0; rep < o.reps; ++rep) {
        // Alternated, so that both see the same machine state.
        skip.push_back(time_us(**skipping, segment, a));
        plain.push_back(time_us(**scanning, segment, b));
      }
      if (a != b) die("text_query_bench", "block skipping changed the hits of " + word);
    }
    const double skip50 = text_bench::median(skip);
    const double plain50 = text_bench::median(plain);
    std::printf("  %-10s %5zu %12.1f %12.1f %12.1f %12.1f %8.3f\n", band.name, words.size(),
                skip50, text_bench::percentile(skip, 99), plain50,
                text_bench::percentile(plain, 99), skip50 / plain50);
  }
  run_phrases(s, analyzed, scoring, segment, o);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  text_query_bench::parse_options(argc, argv, "text_query_bench", o.corpora,
                                  [&](std::string_view arg, const char* value) {
                                    if (arg == "--reps") o.reps = std::strtoull(value, nullptr, 10);
                                    else if (arg == "--terms-per-band") o.terms_per_band = std::strtoull(value, nullptr, 10);
                                    else if (arg == "--phrases") o.phrases = std::strtoull(value, nullptr, 10);
                                    else return false;
                                    return true;
                                  });
  text_query_bench::for_each_corpus(
      "text_query_bench", o.corpora,
      [&](const std::string& name, const std::vector<Doc>& docs) { run(name, docs, o); });
  return 0;
}
