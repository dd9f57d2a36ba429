// BM25 scoring oracle, engine side: indexes a corpus with the store's two-field schema through
// one indexing worker and one commit (a single segment), samples terms in document-frequency
// bands, and writes every match's score from Weight::for_each with the statistics an
// independent scorer needs (the document's token count and the term's frequency, both taken
// from the engine's own analyzer, not from the index). bench/bm25_oracle.py compares the
// scores with its own transcriptions. Corpora: the generated one (bench/tools/gen_corpus, its
// first --docs documents) and WordNet glosses when /usr/share/wordnet holds them; a missing
// corpus gives a skip line.
// Usage: bm25_oracle [--corpus PATH] [--docs N (100000)] [--wordnet DIR] [--out DIR]
//                    [--terms-per-band N (12)]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench/text_bench_support.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/reader/index_reader.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"

namespace {

using text_bench::Doc;
using text_bench::die;

struct Options {
  std::string corpus = "build/bench-data/text_corpus.tsv";
  std::size_t docs = 100'000;
  std::string wordnet = "/usr/share/wordnet";
  std::string out = "build/bench-data";
  std::size_t terms_per_band = 12;
};

// WordNet glosses: in each data file, the text after " | " of every line that is not part of
// the licence (those begin with two spaces).
std::vector<Doc> wordnet_glosses(const std::string& dir) {
  std::vector<Doc> docs;
  for (const char* part : {"data.noun", "data.verb", "data.adj", "data.adv"}) {
    std::ifstream in(dir + "/" + part);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("  ")) continue;
      const auto bar = line.find(" | ");
      if (bar == std::string::npos) continue;
      docs.push_back(Doc{fmt::format("wn-{}", docs.size()), line.substr(bar + 3)});
    }
  }
  return docs;
}

std::vector<Doc> generated(const Options& o) {
  std::vector<Doc> docs;
  text_bench::CorpusReader corpus(o.corpus);
  if (!corpus.ok()) return docs;
  Doc d;
  while (docs.size() < o.docs && corpus.next(d)) docs.push_back(d);
  return docs;
}

struct Band {
  std::uint64_t low;
  std::uint64_t high;  // exclusive; 0 for none
  const char* name;
};
constexpr Band kBands[] = {{1, 10, "[1,10)"},         {10, 100, "[10,100)"},
                           {100, 1000, "[100,1k)"},   {1000, 10000, "[1k,10k)"},
                           {10000, 0, ">=10k"}};

void run(const std::string& name, const std::vector<Doc>& docs, const Options& o) {
  const text_bench::StoreSchema s = text_bench::store_schema();
  auto index = quarnel::IndexBuilder().schema(s.schema).create_in_ram();
  if (!index) die("bm25_oracle", index.error().display());
  {
    // A budget no segment reaches, so that one commit writes one segment.
    auto writer = index->writer_with_num_threads(1, 4'000'000'000ull);
    if (!writer) die("bm25_oracle", writer.error().display());
    for (const Doc& d : docs) {
      auto added = writer->add_document(text_bench::make_doc(s, d.id, d.text));
      if (!added) die("bm25_oracle", added.error().display());
    }
    auto committed = writer->commit();
    if (!committed) die("bm25_oracle", committed.error().display());
  }
  auto reader = index->reader_builder().reload_policy(quarnel::ReloadPolicy::kManual).try_into();
  if (!reader) die("bm25_oracle", reader.error().display());
  const quarnel::Searcher searcher = reader->searcher();
  if (searcher.segment_readers().size() != 1) {
    die("bm25_oracle", fmt::format("{} segments instead of one", searcher.segment_readers().size()));
  }
  const quarnel::SegmentReader& segment = searcher.segment_reader(0);

  // Token counts and term frequencies from the analyzer the field is indexed with.
  auto analyzer = quarnel::TokenizerManager::make_default().get("default");
  if (!analyzer) die("bm25_oracle", "no default analyzer");
  std::vector<std::uint32_t> lengths;
  std::vector<std::unordered_map<std::string, std::uint32_t>> freqs;
  std::unordered_map<std::string, std::uint64_t> doc_freq;
  std::uint64_t total_tokens = 0;
  for (const Doc& d : docs) {
    auto stream = analyzer->token_stream(d.text);
    std::unordered_map<std::string, std::uint32_t> tf;
    std::uint32_t n = 0;
    while (stream.advance()) {
      ++tf[stream.token().text];
      ++n;
    }
    for (const auto& [word, count] : tf) ++doc_freq[word];
    total_tokens += n;
    lengths.push_back(n);
    freqs.push_back(std::move(tf));
  }

  // Up to terms_per_band terms per band, spread over the band's words in byte order.
  std::map<std::string, std::uint64_t> ordered(doc_freq.begin(), doc_freq.end());
  const std::string path = fmt::format("{}/bm25_oracle_{}.tsv", o.out, name);
  std::ofstream out(path);
  if (!out) die("bm25_oracle", "cannot write " + path);
  out << fmt::format("N\t{}\ntokens\t{}\n", docs.size(), total_tokens);
  std::size_t matches = 0;
  for (const Band& band : kBands) {
    std::vector<std::string> in_band;
    for (const auto& [word, df] : ordered) {
      if (df >= band.low && (band.high == 0 || df < band.high)) in_band.push_back(word);
    }
    const std::size_t take = std::min(o.terms_per_band, in_band.size());
    for (std::size_t k = 0; k < take; ++k) {
      const std::string& word = in_band[k * in_band.size() / take];
      const quarnel::TermQuery query(quarnel::Term::from_field_text(s.text, word),
                                     quarnel::IndexRecordOption::kWithFreqs);
      auto weight = query.weight(quarnel::EnableScoring::enabled_from_searcher(searcher));
      if (!weight) die("bm25_oracle", weight.error().display());
      out << fmt::format("term\t{}\t{}\t{}\n", band.name, word, doc_freq[word]);
      auto done = (*weight)->for_each(segment, [&](quarnel::DocId doc, float score) {
        const auto& tf = freqs[doc];
        const auto it = tf.find(word);
        out << fmt::format("{}\t{}\t{}\t{:.9g}\n", doc, it == tf.end() ? 0 : it->second,
                           lengths[doc], score);
        ++matches;
      });
      if (!done) die("bm25_oracle", done.error().display());
    }
  }
  std::printf("bm25_oracle: %s: %zu documents, %llu tokens, %zu scores written to %s\n",
              name.c_str(), docs.size(), static_cast<unsigned long long>(total_tokens), matches,
              path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--corpus") o.corpus = argv[i + 1];
    else if (arg == "--docs") o.docs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (arg == "--wordnet") o.wordnet = argv[i + 1];
    else if (arg == "--out") o.out = argv[i + 1];
    else if (arg == "--terms-per-band") o.terms_per_band = std::strtoull(argv[i + 1], nullptr, 10);
    else die("bm25_oracle", fmt::format("unknown option {}", arg));
  }
  const std::vector<Doc> gen = generated(o);
  if (gen.empty()) {
    std::printf("bm25_oracle: generated corpus skipped: no corpus at %s (run `make bench-corpus`)\n",
                o.corpus.c_str());
  } else {
    run("generated", gen, o);
  }
  const std::vector<Doc> glosses = wordnet_glosses(o.wordnet);
  if (glosses.empty()) {
    std::printf("bm25_oracle: wordnet skipped: no glosses under %s (wordnet-base, `make bench-deps`)\n",
                o.wordnet.c_str());
  } else {
    run("wordnet", glosses, o);
  }
  return 0;
}
