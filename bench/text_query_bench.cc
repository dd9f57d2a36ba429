// Text query latency.
// - Parsing (needs no corpus): store-style query strings per second, and the depth-100 worst
//   cases (nested parentheses, nested field groups) against flat queries of the same length.
// - Single terms: top-10 collection of one term by block skipping (the term weight's own
//   pruning loop) against the plain loop that scores every match (the same TermQuery inside
//   BoostQuery(..., 1.0), whose weight takes the default loop), side by side in one run, per
//   document-frequency band: p50 and p99 of each and the ratio of the medians. Both must
//   return the same hits (checked).
// - OR queries of 2, 3, 5 and 8 words drawn across the bands: top-10 searches (TopDocs) of a
//   BooleanQuery of TermQuerys, which block-max WAND collects, against the same query inside
//   BoostQuery(..., 1.0), which scores the whole buffered union; on the corpus indexed as one
//   segment and as the default writer writes it. p50, p99 and mean of each, the speed-up of
//   the means, and the number of queries whose top documents differ (on one segment only near
//   ties can, where summation orders round apart). Then AND and AND-NOT queries and OR
//   queries at limits 10, 100 and 1000.
// The corpus is the generated one (its first --docs documents; make bench-corpus) and WordNet
// glosses when installed; a missing corpus gives a skip line.
// Usage: text_query_bench [--corpus PATH] [--docs N (100000)] [--wordnet DIR] [--reps N (21)]
//                         [--terms-per-band N (12)] [--queries N (24)]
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
#include "quarnel/src/collector/top_docs.h"
#include "quarnel/src/query/boolean_query.h"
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
  std::size_t queries = 24;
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

void run_boolean(const std::string& name, const std::vector<Doc>& docs,
                 const text_query_bench::Analyzed& analyzed, const Options& o);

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
                skip50, text_bench::percentile(skip, 0.99), plain50,
                text_bench::percentile(plain, 0.99), skip50 / plain50);
  }
  run_boolean(name, docs, analyzed, o);
}


// --- Boolean queries --------------------------------------------------------------------

using Words = std::vector<std::string>;

// The corpus as the default writer writes it (several workers, the default budget): usually
// several segments.
text_query_bench::SingleSegment as_written(const text_bench::StoreSchema& s,
                                           const std::vector<Doc>& docs) {
  auto index = quarnel::IndexBuilder().schema(s.schema).create_in_ram();
  if (!index) die("text_query_bench", index.error().display());
  {
    auto writer = index->writer(50'000'000);
    if (!writer) die("text_query_bench", writer.error().display());
    for (const Doc& d : docs) {
      auto added = writer->add_document(text_bench::make_doc(s, d.id, d.text));
      if (!added) die("text_query_bench", added.error().display());
    }
    auto committed = writer->commit();
    if (!committed) die("text_query_bench", committed.error().display());
  }
  auto reader = index->reader_builder().reload_policy(quarnel::ReloadPolicy::kManual).try_into();
  if (!reader) die("text_query_bench", reader.error().display());
  quarnel::Searcher searcher = reader->searcher();
  return text_query_bench::SingleSegment{std::move(*index), std::move(searcher)};
}

// `count` queries of `n` distinct words, each word from a band chosen in turn (the rarest band
// left out, whose words barely matter to an OR), so that every query mixes frequencies.
std::vector<Words> mixed_queries(const text_query_bench::Analyzed& analyzed, std::size_t n,
                                 std::size_t count, std::uint64_t seed) {
  std::vector<Words> pools;
  for (std::size_t b = 1; b < std::size(kBands); ++b) {
    Words pool = text_query_bench::band_terms(analyzed, kBands[b], 200);
    if (!pool.empty()) pools.push_back(std::move(pool));
  }
  std::vector<Words> queries;
  if (pools.empty()) return queries;
  std::uint64_t state = seed;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (std::size_t q = 0; q < count; ++q) {
    Words words;
    for (std::size_t attempt = 0; words.size() < n && attempt < 100 * n; ++attempt) {
      const Words& pool = pools[(q + words.size() + next()) % pools.size()];
      const std::string& word = pool[next() % pool.size()];
      if (std::ranges::find(words, word) == words.end()) words.push_back(word);
    }
    queries.push_back(std::move(words));
  }
  return queries;
}

std::unique_ptr<quarnel::Query> boolean_of(const text_bench::StoreSchema& s, const Words& words,
                                           const std::vector<quarnel::Occur>& occurs) {
  std::vector<quarnel::BooleanQuery::Clause> clauses;
  for (std::size_t i = 0; i < words.size(); ++i) {
    clauses.emplace_back(occurs.empty() ? quarnel::Occur::Should : occurs[i],
                         std::make_unique<quarnel::TermQuery>(
                             quarnel::Term::from_field_text(s.text, words[i]),
                             quarnel::IndexRecordOption::kWithFreqs));
  }
  return std::make_unique<quarnel::BooleanQuery>(std::move(clauses));
}

using TopHits = quarnel::TopDocsFruit;

double search_us(const quarnel::Searcher& searcher, const quarnel::Query& query,
                 std::uint64_t limit, TopHits& hits) {
  const auto start = Clock::now();
  auto found = searcher.search(query, quarnel::TopDocs::with_limit(limit));
  const double us = text_bench::ms_since(start) * 1000.0;
  if (!found) die("text_query_bench", found.error().display());
  hits = std::move(*found);
  return us;
}

double mean(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

struct PairTimes {
  std::vector<double> wand;
  std::vector<double> exhaustive;
  std::size_t differing = 0;
};

// One query both ways, alternated over the repetitions.
void time_pair(const quarnel::Searcher& searcher, const quarnel::Query& query,
               std::uint64_t limit, std::size_t reps, PairTimes& out) {
  const quarnel::BoostQuery exhaustive(query.box_clone(), 1.0f);
  TopHits a;
  TopHits b;
  for (std::size_t rep = 0; rep < reps; ++rep) {
    out.wand.push_back(search_us(searcher, query, limit, a));
    out.exhaustive.push_back(search_us(searcher, exhaustive, limit, b));
  }
  // Documents, not scores: sums of three or more words may round differently.
  const auto same_docs = std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return x.second == y.second;
  });
  if (!same_docs) ++out.differing;
}

void print_pair_row(const std::string& label, std::size_t queries, const PairTimes& t) {
  std::printf("  %-14s %7zu %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %8.2f %6zu\n", label.c_str(),
              queries, text_bench::median(t.wand), text_bench::percentile(t.wand, 0.99),
              mean(t.wand), text_bench::median(t.exhaustive),
              text_bench::percentile(t.exhaustive, 0.99), mean(t.exhaustive),
              mean(t.exhaustive) / mean(t.wand), t.differing);
}

void run_boolean(const std::string& name, const std::vector<Doc>& docs,
                 const text_query_bench::Analyzed& analyzed, const Options& o) {
  const text_bench::StoreSchema s = text_bench::store_schema();
  struct Layout {
    const char* name;
    text_query_bench::SingleSegment indexed;
  };
  std::vector<Layout> layouts;
  layouts.push_back({"one segment", text_query_bench::single_segment(s, docs, "text_query_bench")});
  layouts.push_back({"as written", as_written(s, docs)});
  for (const Layout& layout : layouts) {
    const quarnel::Searcher& searcher = layout.indexed.searcher;
    std::printf("text_query_bench: %s, %zu documents, %s (%zu segments), cpu %s; OR queries, "
                "top 10, %zu reps, times in us\n",
                name.c_str(), docs.size(), layout.name, searcher.segment_readers().size(),
                text_bench::cpu_model().c_str(), o.reps);
    std::printf("  %-14s %7s %10s %10s %10s %10s %10s %10s %8s %6s\n", "words", "queries",
                "wand p50", "wand p99", "wand mean", "exh p50", "exh p99", "exh mean", "speedup",
                "differ");
    PairTimes mix;
    std::size_t mix_queries = 0;
    for (std::size_t n : {2, 3, 5, 8}) {
      PairTimes t;
      const auto queries = mixed_queries(analyzed, n, o.queries, 1000 + n);
      for (const Words& words : queries) time_pair(searcher, *boolean_of(s, words, {}), 10, o.reps, t);
      print_pair_row(std::to_string(n), queries.size(), t);
      if (n <= 5) {
        mix.wand.insert(mix.wand.end(), t.wand.begin(), t.wand.end());
        mix.exhaustive.insert(mix.exhaustive.end(), t.exhaustive.begin(), t.exhaustive.end());
        mix.differing += t.differing;
        mix_queries += queries.size();
      }
    }
    print_pair_row("2-5 mix", mix_queries, mix);

    // Limits, and shapes that never take WAND (both columns run the same plain loop there,
    // the second boxed once more).
    std::printf("  %-14s %7s %10s %10s %10s %10s %10s %10s %8s %6s\n", "shape", "queries",
                "p50", "p99", "mean", "boost p50", "boost p99", "boost mean", "ratio", "differ");
    const auto threes = mixed_queries(analyzed, 3, o.queries, 77);
    for (std::uint64_t limit : {10, 100, 1000}) {
      PairTimes t;
      for (const Words& words : threes) time_pair(searcher, *boolean_of(s, words, {}), limit, o.reps, t);
      print_pair_row("OR3 top " + std::to_string(limit), threes.size(), t);
    }
    const auto twos = mixed_queries(analyzed, 2, o.queries, 99);
    PairTimes and_times;
    PairTimes and_not_times;
    for (const Words& words : twos) {
      time_pair(searcher, *boolean_of(s, words, {quarnel::Occur::Must, quarnel::Occur::Must}), 10,
                o.reps, and_times);
      time_pair(searcher, *boolean_of(s, words, {quarnel::Occur::Must, quarnel::Occur::MustNot}),
                10, o.reps, and_not_times);
    }
    print_pair_row("AND2 top 10", twos.size(), and_times);
    print_pair_row("AND-NOT top 10", twos.size(), and_not_times);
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
                                    else if (arg == "--queries") o.queries = std::strtoull(value, nullptr, 10);
                                    else return false;
                                    return true;
                                  });
  run_parse(o);
  text_query_bench::for_each_corpus(
      "text_query_bench", o.corpora,
      [&](const std::string& name, const std::vector<Doc>& docs) { run(name, docs, o); });
  return 0;
}
