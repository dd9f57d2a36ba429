// BM25 scoring oracle, engine side: indexes a corpus with the store's two-field schema through
// one indexing worker and one commit (a single segment), samples terms in document-frequency
// bands, and writes every match's score from Weight::for_each with the statistics an
// independent scorer needs (the document's token count and the term's frequency, both taken
// from the engine's own analyzer, not from the index), and every document's tokens for the
// peer libraries. bench/bm25_oracle.py compares the
// scores with its own transcriptions. Corpora: the generated one (bench/tools/gen_corpus, its
// first --docs documents) and WordNet glosses when /usr/share/wordnet holds them; a missing
// corpus gives a skip line.
// With --tokens-only 1 it writes the token files alone (no index, no scores), for
// bench/text_compare.py's query-mode oracle and known-item queries.
// Usage: bm25_oracle [--corpus PATH] [--docs N (100000)] [--wordnet DIR] [--out DIR]
//                    [--terms-per-band N (12)] [--tokens-only 1]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/text_query_support.h"
#include "quarnel/src/query/term_query.h"

namespace {

using text_query_bench::analyze;
using text_query_bench::Analyzed;
using text_query_bench::Band;
using text_query_bench::band_terms;
using text_query_bench::kBands;
using text_query_bench::single_segment;
using text_query_bench::SingleSegment;
using text_bench::Doc;
using text_bench::die;

struct Options {
  text_query_bench::CorpusOptions corpora;
  std::string out = "build/bench-data";
  std::size_t terms_per_band = 12;
  bool tokens_only = false;
};

void run(const std::string& name, const std::vector<Doc>& docs, const Options& o) {
  const Analyzed analyzed = analyze(docs, "bm25_oracle", /*keep_tokens=*/true);

  // The engine's tokens, for the peers that score from their own index of them.
  const std::string tokens_path = fmt::format("{}/bm25_oracle_{}.tokens", o.out, name);
  std::ofstream tokens_out(tokens_path);
  if (!tokens_out) die("bm25_oracle", "cannot write " + tokens_path);
  for (const auto& doc_tokens : analyzed.tokens) {
    for (std::size_t i = 0; i < doc_tokens.size(); ++i) {
      tokens_out << (i == 0 ? "" : " ") << doc_tokens[i];
    }
    tokens_out << '\n';
  }
  tokens_out.close();
  if (!tokens_out) die("bm25_oracle", "cannot write " + tokens_path);
  if (o.tokens_only) {
    std::printf("bm25_oracle: %s: %zu documents, tokens written to %s\n", name.c_str(),
                docs.size(), tokens_path.c_str());
    return;
  }

  const text_bench::StoreSchema s = text_bench::store_schema();
  const SingleSegment indexed = single_segment(s, docs, "bm25_oracle");
  const quarnel::Searcher& searcher = indexed.searcher;
  const quarnel::SegmentReader& segment = searcher.segment_reader(0);

  const std::string path = fmt::format("{}/bm25_oracle_{}.tsv", o.out, name);
  std::ofstream out(path);
  if (!out) die("bm25_oracle", "cannot write " + path);
  out << fmt::format("N\t{}\ntokens\t{}\n", docs.size(), analyzed.total_tokens);
  std::size_t matches = 0;
  for (const Band& band : kBands) {
    for (const std::string& word : band_terms(analyzed, band, o.terms_per_band)) {
      const quarnel::TermQuery query(quarnel::Term::from_field_text(s.text, word),
                                     quarnel::IndexRecordOption::kWithFreqs);
      auto weight = query.weight(quarnel::EnableScoring::enabled_from_searcher(searcher));
      if (!weight) die("bm25_oracle", weight.error().display());
      out << fmt::format("term\t{}\t{}\t{}\n", band.name, word, analyzed.doc_freq.at(word));
      auto done = (*weight)->for_each(segment, [&](quarnel::DocId doc, float score) {
        const auto& tf = analyzed.freqs[doc];
        const auto it = tf.find(word);
        out << fmt::format("{}\t{}\t{}\t{:.9g}\n", doc, it == tf.end() ? 0 : it->second,
                           analyzed.lengths[doc], score);
        ++matches;
      });
      if (!done) die("bm25_oracle", done.error().display());
    }
  }
  std::printf("bm25_oracle: %s: %zu documents, %llu tokens, %zu scores written to %s\n",
              name.c_str(), docs.size(), static_cast<unsigned long long>(analyzed.total_tokens),
              matches, path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  text_query_bench::parse_options(argc, argv, "bm25_oracle", o.corpora,
                                  [&](std::string_view arg, const char* value) {
                                    if (arg == "--out") o.out = value;
                                    else if (arg == "--terms-per-band") o.terms_per_band = std::strtoull(value, nullptr, 10);
                                    else if (arg == "--tokens-only") o.tokens_only = std::string_view(value) == "1";
                                    else return false;
                                    return true;
                                  });
  text_query_bench::for_each_corpus(
      "bm25_oracle", o.corpora,
      [&](const std::string& name, const std::vector<Doc>& docs) { run(name, docs, o); });
  return 0;
}
