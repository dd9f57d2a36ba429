// Shared pieces of the text query benchmarks: their corpora (the generated one's first
// documents, WordNet glosses), a single-segment in-memory index of a corpus, the analyzer's
// per-document statistics, and terms sampled in document-frequency bands. Used from one
// thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench/text_bench_support.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/reader/index_reader.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"

namespace text_query_bench {

using text_bench::Doc;
using text_bench::die;

// WordNet glosses: in each data file, the text after " | " of every line that is not part of
// the licence (those begin with two spaces). Empty when the files are absent.
inline std::vector<Doc> wordnet_glosses(const std::string& dir) {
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

// The first `limit` documents of a gen_corpus file; empty when it is absent.
inline std::vector<Doc> generated(const std::string& path, std::size_t limit) {
  std::vector<Doc> docs;
  text_bench::CorpusReader corpus(path);
  if (!corpus.ok()) return docs;
  Doc d;
  while (docs.size() < limit && corpus.next(d)) docs.push_back(d);
  return docs;
}

// Where a program finds its corpora, and how many generated documents it takes.
struct CorpusOptions {
  std::string corpus = "build/bench-data/text_corpus.tsv";
  std::size_t docs = 100'000;
  std::string wordnet = "/usr/share/wordnet";

  // Takes "--corpus", "--docs" or "--wordnet" with its value; false for another option.
  bool parse(std::string_view arg, const char* value) {
    if (arg == "--corpus") corpus = value;
    else if (arg == "--docs") docs = std::strtoull(value, nullptr, 10);
    else if (arg == "--wordnet") wordnet = value;
    else return false;
    return true;
  }
};

// Reads "--option value" pairs: the corpus options, then `other(arg, value)`, which returns
// false for an option it does not know (the program then stops).
template <typename F>
void parse_options(int argc, char** argv, const char* program, CorpusOptions& corpora, F&& other) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (!corpora.parse(arg, argv[i + 1]) && !other(arg, argv[i + 1])) {
      die(program, fmt::format("unknown option {}", arg));
    }
  }
}

// Runs `fn(name, docs)` over the generated corpus and the WordNet glosses, printing a skip
// line for each that is absent.
template <typename F>
void for_each_corpus(const char* program, const CorpusOptions& o, F&& fn) {
  const std::vector<Doc> gen = generated(o.corpus, o.docs);
  if (gen.empty()) {
    std::printf("%s: generated corpus skipped: no corpus at %s (run `make bench-corpus`)\n",
                program, o.corpus.c_str());
  } else {
    fn(std::string("generated"), gen);
  }
  const std::vector<Doc> glosses = wordnet_glosses(o.wordnet);
  if (glosses.empty()) {
    std::printf("%s: wordnet skipped: no glosses under %s (wordnet-base, `make bench-deps`)\n",
                program, o.wordnet.c_str());
  } else {
    fn(std::string("wordnet"), glosses);
  }
}

struct SingleSegment {
  quarnel::Index index;
  quarnel::Searcher searcher;
};

// The documents indexed by one worker whose budget no segment reaches, in one commit: exactly
// one segment (checked).
inline SingleSegment single_segment(const text_bench::StoreSchema& s, const std::vector<Doc>& docs,
                                    const char* program) {
  auto index = quarnel::IndexBuilder().schema(s.schema).create_in_ram();
  if (!index) die(program, index.error().display());
  {
    auto writer = index->writer_with_num_threads(1, 4'000'000'000ull);
    if (!writer) die(program, writer.error().display());
    for (const Doc& d : docs) {
      auto added = writer->add_document(text_bench::make_doc(s, d.id, d.text));
      if (!added) die(program, added.error().display());
    }
    auto committed = writer->commit();
    if (!committed) die(program, committed.error().display());
  }
  auto reader = index->reader_builder().reload_policy(quarnel::ReloadPolicy::kManual).try_into();
  if (!reader) die(program, reader.error().display());
  quarnel::Searcher searcher = reader->searcher();
  if (searcher.segment_readers().size() != 1) {
    die(program, fmt::format("{} segments instead of one", searcher.segment_readers().size()));
  }
  return SingleSegment{std::move(*index), std::move(searcher)};
}

// Token counts and term frequencies per document, from the analyzer "text" is indexed with.
struct Analyzed {
  std::vector<std::uint32_t> lengths;
  std::vector<std::unordered_map<std::string, std::uint32_t>> freqs;
  std::map<std::string, std::uint64_t> doc_freq;  // in byte order
  std::uint64_t total_tokens = 0;
  // Each document's tokens in order, when asked for.
  std::vector<std::vector<std::string>> tokens;
};

inline Analyzed analyze(const std::vector<Doc>& docs, const char* program,
                        bool keep_tokens = false) {
  auto analyzer = quarnel::TokenizerManager::make_default().get("default");
  if (!analyzer) die(program, "no default analyzer");
  Analyzed out;
  std::unordered_map<std::string, std::uint64_t> doc_freq;
  for (const Doc& d : docs) {
    auto stream = analyzer->token_stream(d.text);
    std::unordered_map<std::string, std::uint32_t> tf;
    std::uint32_t n = 0;
    std::vector<std::string> tokens;
    while (stream.advance()) {
      ++tf[stream.token().text];
      ++n;
      if (keep_tokens) tokens.push_back(stream.token().text);
    }
    if (keep_tokens) out.tokens.push_back(std::move(tokens));
    for (const auto& [word, count] : tf) ++doc_freq[word];
    out.total_tokens += n;
    out.lengths.push_back(n);
    out.freqs.push_back(std::move(tf));
  }
  out.doc_freq.insert(doc_freq.begin(), doc_freq.end());
  return out;
}

struct Band {
  std::uint64_t low;
  std::uint64_t high;  // exclusive; 0 for none
  const char* name;
};
inline constexpr Band kBands[] = {{1, 10, "[1,10)"},       {10, 100, "[10,100)"},
                                  {100, 1000, "[100,1k)"}, {1000, 10000, "[1k,10k)"},
                                  {10000, 0, ">=10k"}};

// Up to `per_band` words of the band, spread evenly over its words in byte order.
inline std::vector<std::string> band_terms(const Analyzed& analyzed, const Band& band,
                                           std::size_t per_band) {
  std::vector<std::string> in_band;
  for (const auto& [word, df] : analyzed.doc_freq) {
    if (df >= band.low && (band.high == 0 || df < band.high)) in_band.push_back(word);
  }
  const std::size_t take = std::min(per_band, in_band.size());
  std::vector<std::string> out;
  for (std::size_t k = 0; k < take; ++k) out.push_back(in_band[k * in_band.size() / take]);
  return out;
}

}  // namespace text_query_bench
