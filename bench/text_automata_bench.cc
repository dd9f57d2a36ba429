// Automaton query latency over one segment of a corpus: term sets of 10 and 100 words (count
// of matching documents, one ordered dictionary walk per query); fuzzy terms at distances 1
// and 2 (transpositions at cost one) walked with and without dead-state pruning, which must
// match the same documents (checked); and the build of the Levenshtein DFA of a 64-character
// text at distance 2 beside the dictionary walk it then drives, both measured in one run.
// p50 and p99 in microseconds. The corpus is the generated one (its first --docs documents;
// make bench-corpus) and WordNet glosses when installed; a missing corpus gives a skip line.
// Usage: text_automata_bench [--corpus PATH] [--docs N (100000)] [--wordnet DIR] [--reps N (21)]
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/text_query_support.h"
#include "quarnel/levenshtein/levenshtein_automaton_builder.h"
#include "quarnel/src/query/automaton_weight.h"
#include "quarnel/src/query/dfa_wrapper.h"
#include "quarnel/src/query/fuzzy_term_query.h"
#include "quarnel/src/query/term_set_query.h"

namespace {

using text_bench::Clock;
using text_bench::Doc;
using text_bench::die;

constexpr const char* kProgram = "text_automata_bench";

struct Options {
  text_query_bench::CorpusOptions corpora;
  std::size_t reps = 21;
};

// The same automaton with pruning switched off: every subtree of the dictionary is walked.
class Unpruned final : public quarnel::fst::Automaton {
 public:
  explicit Unpruned(std::shared_ptr<const quarnel::fst::Automaton> inner) : inner_(std::move(inner)) {}
  State start() const override { return inner_->start(); }
  bool is_match(State state) const override { return inner_->is_match(state); }
  State accept(State state, std::uint8_t byte) const override { return inner_->accept(state, byte); }

 private:
  std::shared_ptr<const quarnel::fst::Automaton> inner_;
};

std::uint32_t count(const quarnel::Weight& weight, const quarnel::SegmentReader& reader) {
  auto n = weight.count(reader);
  if (!n) die(kProgram, n.error().display());
  return *n;
}

double time_count_us(const quarnel::Weight& weight, const quarnel::SegmentReader& reader,
                     std::uint32_t& out) {
  const auto start = Clock::now();
  out = count(weight, reader);
  return text_bench::ms_since(start) * 1000.0;
}

void print_row(const char* name, std::size_t queries, const std::vector<double>& a,
               const std::vector<double>& b) {
  const double a50 = text_bench::median(a);
  if (b.empty()) {
    std::printf("  %-28s %7zu %12.1f %12.1f\n", name, queries, a50, text_bench::percentile(a, 99));
    return;
  }
  const double b50 = text_bench::median(b);
  std::printf("  %-28s %7zu %12.1f %12.1f %12.1f %12.1f %8.3f\n", name, queries, a50,
              text_bench::percentile(a, 99), b50, text_bench::percentile(b, 99), a50 / b50);
}

void run(const std::string& name, const std::vector<Doc>& docs, const Options& o) {
  const text_bench::StoreSchema s = text_bench::store_schema();
  const auto indexed = text_query_bench::single_segment(s, docs, kProgram);
  const quarnel::SegmentReader& segment = indexed.searcher.segment_reader(0);
  const auto analyzed = text_query_bench::analyze(docs, kProgram);
  const auto no_scores = quarnel::EnableScoring::disabled_from_searcher(indexed.searcher);
  std::vector<std::string> words;
  for (const auto& [word, df] : analyzed.doc_freq) words.push_back(word);
  std::printf("%s: %s, %zu documents, %zu distinct words, cpu %s; %zu reps\n", kProgram,
              name.c_str(), docs.size(), words.size(), text_bench::cpu_model().c_str(), o.reps);

  std::printf("  %-28s %7s %12s %12s\n", "term set (count)", "queries", "p50 us", "p99 us");
  for (std::size_t size : {std::size_t{10}, std::size_t{100}}) {
    std::vector<double> times;
    for (std::size_t q = 0; q < 8; ++q) {
      std::vector<quarnel::Term> terms;
      for (std::size_t k = 0; k < size; ++k) {
        terms.push_back(quarnel::Term::from_field_text(
            s.text, words[(q * 7919 + k * words.size() / size) % words.size()]));
      }
      auto weight = quarnel::TermSetQuery(std::move(terms)).weight(no_scores);
      if (!weight) die(kProgram, weight.error().display());
      std::uint32_t n = 0;
      for (std::size_t rep = 0; rep < o.reps; ++rep) times.push_back(time_count_us(**weight, segment, n));
    }
    print_row(fmt::format("{} terms", size).c_str(), 8, times, {});
  }

  // Fuzzy words: four or more letters, spread over the document-frequency bands.
  std::vector<std::string> fuzzy_words;
  for (const auto& band : text_query_bench::kBands) {
    for (const std::string& w : text_query_bench::band_terms(analyzed, band, 40)) {
      if (w.size() >= 4 && fuzzy_words.size() < 4 * (&band - text_query_bench::kBands + 1)) {
        fuzzy_words.push_back(w);
      }
    }
  }
  std::printf("  %-28s %7s %12s %12s %12s %12s %8s\n", "fuzzy (count)", "queries", "pruned p50",
              "pruned p99", "full p50", "full p99", "ratio");
  for (std::uint8_t distance : {std::uint8_t{1}, std::uint8_t{2}}) {
    std::vector<double> pruned;
    std::vector<double> full;
    for (const std::string& word : fuzzy_words) {
      const quarnel::levenshtein::Dfa dfa =
          quarnel::levenshtein::shared_builder(distance, true).build_dfa(word);
      auto automaton = std::make_shared<const quarnel::DfaWrapper>(dfa);
      const quarnel::AutomatonWeight with_pruning(s.text, automaton);
      const quarnel::AutomatonWeight without(s.text, std::make_shared<const Unpruned>(automaton));
      std::uint32_t a = 0;
      std::uint32_t b = 0;
      for (std::size_t rep = 0; rep < o.reps; ++rep) {
        pruned.push_back(time_count_us(with_pruning, segment, a));
        full.push_back(time_count_us(without, segment, b));
      }
      if (a != b) die(kProgram, "pruning changed the matches of " + word);
    }
    print_row(fmt::format("distance {}", distance).c_str(), fuzzy_words.size(), pruned, full);
  }

  // A 64-character text built from dictionary words, at distance 2.
  std::string text;
  for (std::size_t k = 0; text.size() < 64; ++k) text += words[(k * 104729) % words.size()];
  text.resize(64);
  std::vector<double> build;
  std::vector<double> walk;
  const auto& builder = quarnel::levenshtein::shared_builder(2, true);
  std::uint32_t states = 0;
  for (std::size_t rep = 0; rep < o.reps; ++rep) {
    const auto start = Clock::now();
    auto dfa = std::make_shared<const quarnel::DfaWrapper>(builder.build_dfa(text));
    build.push_back(text_bench::ms_since(start) * 1000.0);
    states = dfa->dfa().num_states();
    std::uint32_t n = 0;
    walk.push_back(time_count_us(quarnel::AutomatonWeight(s.text, dfa), segment, n));
  }
  std::printf("  %-28s %7s %12s %12s %12s %12s %8s\n", "64-char DFA, distance 2", "states",
              "build p50", "build p99", "walk p50", "walk p99", "ratio");
  std::printf("  %-28s %7u %12.1f %12.1f %12.1f %12.1f %8.3f\n", "", states,
              text_bench::median(build), text_bench::percentile(build, 99), text_bench::median(walk),
              text_bench::percentile(walk, 99), text_bench::median(build) / text_bench::median(walk));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  text_query_bench::parse_options(argc, argv, kProgram, o.corpora,
                                  [&](std::string_view arg, const char* value) {
                                    if (arg == "--reps") o.reps = std::strtoull(value, nullptr, 10);
                                    else return false;
                                    return true;
                                  });
  text_query_bench::for_each_corpus(
      kProgram, o.corpora,
      [&](const std::string& name, const std::vector<Doc>& docs) { run(name, docs, o); });
  return 0;
}
