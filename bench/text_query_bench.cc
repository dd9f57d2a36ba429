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
// - Phrases from the corpus's most frequent bigrams and trigrams: exact, slop 2 and slop 10,
//   and phrase prefixes (the last word cut to its first three bytes), each against the AND of
//   the same (complete) words: p50 and p99 of each and the ratio of the medians.
// The corpus is the generated one (its first --docs documents; make bench-corpus) and WordNet
// glosses when installed; a missing corpus gives a skip line.
// - Query-file mode (--query-file, for bench/text_query_peers.py): only the corpus named by
//   --query-corpus (generated or wordnet, its first --docs documents), indexed as the default
//   writer writes it; each line of the file is a query string, parsed by the store's parser
//   and collected top 10 with the hits' stored ids, as the store's text search does. Prints
//   one line per query: "query <n> <median us over --reps> <id>:<score> ...".
// Usage: text_query_bench [--corpus PATH] [--docs N (100000)] [--wordnet DIR] [--reps N (21)]
//                         [--terms-per-band N (12)] [--queries N (24)]
//                         [--phrases N (12)] [--query-file PATH --query-corpus NAME]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/text_query_support.h"
#include "quarnel/query_grammar/query_grammar.h"
#include "quarnel/src/collector/top_docs.h"
#include "quarnel/src/query/boolean_query.h"
#include "quarnel/src/query/boost_query.h"
#include "quarnel/src/query/phrase_prefix_query.h"
#include "quarnel/src/query/phrase_query.h"
#include "quarnel/src/query/query_parser.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/schema/document/compact_doc.h"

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
  std::size_t queries = 24;
  std::string query_file;
  std::string query_corpus = "generated";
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
                phrase50, text_bench::percentile(phrase_us, 0.99), and50,
                text_bench::percentile(and_us, 0.99), phrase50 / and50,
                static_cast<double>(hits) / static_cast<double>(ngrams.size()));
  }
}

void run_boolean(const std::string& name, const std::vector<Doc>& docs,
                 const text_query_bench::Analyzed& analyzed, const Options& o);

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
                skip50, text_bench::percentile(skip, 0.99), plain50,
                text_bench::percentile(plain, 0.99), skip50 / plain50);
  }
  run_phrases(s, analyzed, scoring, segment, o);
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
              store_queries.size(), store50, text_bench::percentile(per_query, 0.99),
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
                text_bench::median(deep), text_bench::percentile(deep, 0.99),
                text_bench::median(flat), text_bench::percentile(flat, 0.99), ratio,
                ratio <= 10.0 ? "met" : "MISSED");
  }
}

// Query-file mode: the store's search path (parse, top 10, stored ids) on each query.
void run_query_file(const std::string& name, std::vector<Doc> docs, const Options& o) {
  if (docs.size() > o.corpora.docs) docs.resize(o.corpora.docs);
  std::ifstream in(o.query_file);
  if (!in) die("text_query_bench", "cannot read " + o.query_file);
  std::vector<std::string> queries;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) queries.push_back(line);
  }
  const text_bench::StoreSchema s = text_bench::store_schema();
  const auto indexed = as_written(s, docs);
  const quarnel::Searcher& searcher = indexed.searcher;
  const quarnel::QueryParser parser(s.schema, {s.text}, quarnel::TokenizerManager::make_default());
  std::printf("text_query_bench: %s, %zu documents, as written (%zu segments), cpu %s; "
              "%zu queries from %s, top 10 with stored ids, %zu reps\n",
              name.c_str(), docs.size(), searcher.segment_readers().size(),
              text_bench::cpu_model().c_str(), queries.size(), o.query_file.c_str(), o.reps);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    std::vector<double> us;
    std::vector<std::pair<std::string, float>> hits;
    for (std::size_t rep = 0; rep < o.reps; ++rep) {
      hits.clear();
      const auto start = Clock::now();
      auto parsed = parser.parse_query(queries[q]);
      if (!parsed) die("text_query_bench", queries[q] + ": " + parsed.error().display());
      auto top = searcher.search(**parsed, quarnel::TopDocs::with_limit(10));
      if (!top) die("text_query_bench", top.error().display());
      for (const auto& [score, address] : *top) {
        auto doc = searcher.store_reader(address.segment_ord).get(address.doc_id);
        if (!doc) die("text_query_bench", doc.error().display());
        const auto value = doc->get_first(s.id);
        const std::optional<std::string_view> id = value ? value->as_str() : std::nullopt;
        hits.emplace_back(id ? std::string(*id) : std::string("?"), score);
      }
      us.push_back(text_bench::ms_since(start) * 1000.0);
    }
    std::string line = fmt::format("query {} {:.2f}", q, text_bench::median(us));
    for (const auto& [id, score] : hits) line += fmt::format(" {}:{:.9g}", id, score);
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  text_query_bench::parse_options(argc, argv, "text_query_bench", o.corpora,
                                  [&](std::string_view arg, const char* value) {
                                    if (arg == "--reps") o.reps = std::strtoull(value, nullptr, 10);
                                    else if (arg == "--terms-per-band") o.terms_per_band = std::strtoull(value, nullptr, 10);
                                    else if (arg == "--phrases") o.phrases = std::strtoull(value, nullptr, 10);
                                    else if (arg == "--queries") o.queries = std::strtoull(value, nullptr, 10);
                                    else if (arg == "--query-file") o.query_file = value;
                                    else if (arg == "--query-corpus") o.query_corpus = value;
                                    else return false;
                                    return true;
                                  });
  if (!o.query_file.empty()) {
    std::vector<Doc> docs = o.query_corpus == "wordnet"
                                ? text_query_bench::wordnet_glosses(o.corpora.wordnet)
                                : text_query_bench::generated(o.corpora.corpus, o.corpora.docs);
    if (docs.empty()) {
      std::printf("text_query_bench: %s skipped: no corpus\n", o.query_corpus.c_str());
      return 0;
    }
    run_query_file(o.query_corpus, std::move(docs), o);
    return 0;
  }
  run_parse(o);
  text_query_bench::for_each_corpus(
      "text_query_bench", o.corpora,
      [&](const std::string& name, const std::vector<Doc>& docs) { run(name, docs, o); });
  return 0;
}
