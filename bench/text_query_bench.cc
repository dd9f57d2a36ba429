// Text query latency. Parsing (needs no corpus): store-style query strings per second, and the
// depth-100 worst cases against flat queries of the same length.
// Single terms: top-10 collection of one term by block skipping (the term
// weight's own pruning loop) against the plain loop that scores every match (the same
// TermQuery inside BoostQuery(..., 1.0), whose weight takes the default loop), side by side
// in one run, per document-frequency band: p50 and p99 of each and the ratio of the medians.
// Both must return the same hits (checked). The corpus is the generated one (its first
// --docs documents; make bench-corpus) and WordNet glosses when installed; a missing corpus
// gives a skip line.
// Usage: text_query_bench [--corpus PATH] [--docs N (100000)] [--wordnet DIR] [--reps N (21)]
//                         [--terms-per-band N (12)]
#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/text_query_support.h"
#include "quarnel/query_grammar/query_grammar.h"
#include "quarnel/src/query/boost_query.h"
#include "quarnel/src/query/query_parser.h"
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

void run(const std::string& name, const std::vector<Doc>& docs, const Options& o) {
  const text_bench::StoreSchema s = text_bench::store_schema();
  const auto indexed = text_query_bench::single_segment(s, docs, "text_query_bench");
  const quarnel::SegmentReader& segment = indexed.searcher.segment_reader(0);
  const auto analyzed = text_query_bench::analyze(docs, "text_query_bench");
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
}

// Parsing: store-style query strings through the store's parser (grammar, logical tree and
// query construction), as queries per second; and the depth-100 worst cases, nested
// parentheses and nested field groups, each against a flat query of the same length, timed
// alternately in one run. Needs no corpus.
double parse_us(const quarnel::QueryParser& parser, const std::string& query, std::size_t times) {
  const auto start = Clock::now();
  for (std::size_t i = 0; i < times; ++i) {
    auto parsed = parser.parse_query(query);
    if (!parsed) die("text_query_bench", query + ": " + parsed.error().display());
  }
  return text_bench::ms_since(start) * 1000.0 / static_cast<double>(times);
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

void run_parse(const Options& o) {
  const text_bench::StoreSchema s = text_bench::store_schema();
  const quarnel::QueryParser parser(s.schema, {s.text}, quarnel::TokenizerManager::make_default());
  constexpr std::size_t kTimes = 200;
  std::printf("text_query_bench: parsing, store schema, cpu %s, %zu reps of %zu parses\n",
              text_bench::cpu_model().c_str(), o.reps, kTimes);

  const std::vector<std::string> store_queries = {
      "hello",
      "hello world",
      "the quick brown fox jumps",
      "'quick brown fox'",
      "'quick bro'*",
      "+apple -banana cherry",
      "alpha AND beta OR gamma",
      "text:(red green)^2 blue",
      "id:doc-17",
      "text:[apple TO melon]",
      "text: IN [red green blue]",
      "Hello-World 'best thing'~2",
  };
  std::vector<double> per_query;
  for (std::size_t rep = 0; rep < o.reps; ++rep) {
    double total = 0;
    for (const std::string& q : store_queries) total += parse_us(parser, q, kTimes);
    per_query.push_back(total / static_cast<double>(store_queries.size()));
  }
  const double store50 = text_bench::median(per_query);
  std::printf("  store-style: %zu queries, p50 %.2f us, p99 %.2f us per query, %.0f queries/s\n",
              store_queries.size(), store50, text_bench::percentile(per_query, 99),
              1e6 / store50);

  // The flat twins have the same length: 101 words against 100 parentheses around one word,
  // and 100 fielded words against 100 nested field groups around one.
  const std::size_t depth = quarnel::kMaxQueryNesting;
  const std::string parens = repeated("(", depth) + "a" + repeated(")", depth);
  const std::string flat_words = repeated("a ", depth) + "a";
  const std::string groups = repeated("text:(", depth) + "a" + repeated(")", depth);
  const std::string flat_fields = repeated("text:a ", depth) + "a";
  if (parens.size() != flat_words.size() || groups.size() != flat_fields.size()) {
    die("text_query_bench", "the flat twins must have the worst cases' lengths");
  }
  std::printf("  %-28s %6s %12s %12s %12s %12s %8s %s\n", "depth-100 case", "chars",
              "deep p50 us", "deep p99 us", "flat p50 us", "flat p99 us", "ratio", "(target <= 10)");
  const std::pair<const char*, std::pair<const std::string*, const std::string*>> cases[] = {
      {"nested parentheses", {&parens, &flat_words}},
      {"nested field groups", {&groups, &flat_fields}},
  };
  for (const auto& [name, pair] : cases) {
    std::vector<double> deep;
    std::vector<double> flat;
    for (std::size_t rep = 0; rep < o.reps; ++rep) {
      deep.push_back(parse_us(parser, *pair.first, kTimes));
      flat.push_back(parse_us(parser, *pair.second, kTimes));
    }
    const double ratio = text_bench::median(deep) / text_bench::median(flat);
    std::printf("  %-28s %6zu %12.2f %12.2f %12.2f %12.2f %8.3f %s\n", name, pair.first->size(),
                text_bench::median(deep), text_bench::percentile(deep, 99),
                text_bench::median(flat), text_bench::percentile(flat, 99), ratio,
                ratio <= 10.0 ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  text_query_bench::parse_options(argc, argv, "text_query_bench", o.corpora,
                                  [&](std::string_view arg, const char* value) {
                                    if (arg == "--reps") o.reps = std::strtoull(value, nullptr, 10);
                                    else if (arg == "--terms-per-band") o.terms_per_band = std::strtoull(value, nullptr, 10);
                                    else return false;
                                    return true;
                                  });
  run_parse(o);
  text_query_bench::for_each_corpus(
      "text_query_bench", o.corpora,
      [&](const std::string& name, const std::vector<Doc>& docs) { run(name, docs, o); });
  return 0;
}
