// Text engine tokenizer benchmark, medians of 5 passes over corpora of at least 64 MB held in
// memory, one stream per document as the indexer makes them:
//  1. the analyzers "raw", "default", "whitespace" and "en_stem": MB/s and ns per token, every
//     token consumed (the sum of their text lengths);
//  2. the peer, on the same bytes in the same run: ICU's word BreakIterator over the document
//     (converted to UTF-16, as ICU needs) and u_strToLower of every word or number it finds. Its
//     segmentation is not ours, so the ratio measures speed only;
//  3. field norms: record of two normed fields plus fill_up_to_max_doc, per document, beside the
//     cost of tokenizing a document with "default".
// Corpora: English prose (the texts of Debian's fortunes package, repeated; a generated Zipf
// corpus of English words when the package is absent) and a generated mixed-script corpus
// (Latin with diacritics, Greek, Cyrillic, CJK runs, digits and punctuation).
// Usage: quarnel_tokenizer_bench [benchmark flags].
#include <benchmark/benchmark.h>
#include <unicode/ubrk.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/median_collector.h"
#include "bench/side_bench_common.h"
#include "quarnel/src/fieldnorm/fieldnorms_writer.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"

namespace {

using namespace quarnel;

// A lower bound, not an exact size: `fill` tests it before each document, so a corpus ends on a
// whole document and overshoots by less than that document's length. 64 MiB is 67,108,864 bytes,
// which `megabytes` shows as 67.1.
constexpr std::size_t kCorpusBytes = std::size_t{64} << 20;
constexpr const char* kFortunesDir = "/usr/share/games/fortunes";

// One text and the ranges that cut it into documents. The ranges are offsets, not views, so they
// stay right when a corpus is moved into the vector in `corpora`.
struct Corpus {
  std::string name;
  std::string source;  // where the text came from, for the report
  std::string bytes;
  // Documents as [start, end) ranges into `bytes`.
  std::vector<std::pair<std::size_t, std::size_t>> documents;

  // The view points into `bytes` and is good only while the corpus lives and its text is
  // unchanged. No text is copied, so the timed loops do not pay for a copy. The index must be
  // below `documents.size()`.
  std::string_view document(std::size_t i) const {
    return std::string_view(bytes).substr(documents[i].first,
                                          documents[i].second - documents[i].first);
  }
  // Decimal megabytes, the same unit `print_summary` gets when it divides bytes_per_second by 1e6.
  double megabytes() const { return static_cast<double>(bytes.size()) / 1e6; }
};

// Appends documents until the corpus holds kCorpusBytes.
template <typename NextDocument>
void fill(Corpus& corpus, NextDocument&& next_document) {
  // The extra 64 KiB leaves room for the document that crosses the limit, so the buffer need not
  // be reallocated at the very end. The longest mixed document, 300 words of at most 35 bytes
  // each, takes about 10 kB.
  corpus.bytes.reserve(kCorpusBytes + (1 << 16));
  while (corpus.bytes.size() < kCorpusBytes) {
    const std::size_t start = corpus.bytes.size();
    // The callback must append to the text and leave what is there alone, since earlier ranges
    // refer to it. One that never appended anything would keep this loop running for good.
    next_document(corpus.bytes);
    // A callback that added nothing leaves no empty range behind. Recorded ranges touch each
    // other, so together they cover the whole text.
    if (corpus.bytes.size() > start) corpus.documents.emplace_back(start, corpus.bytes.size());
  }
}

// The fortunes: each entry (between lines holding "%") is one document.
std::vector<std::string> fortune_entries() {
  std::vector<std::string> entries;
  std::error_code error;
  std::vector<std::filesystem::path> files;
  // With the error code passed in, a missing directory gives an empty iteration instead of an
  // exception. The result is then an empty list, and `english_corpus` falls back to generated
  // text.
  for (const auto& entry : std::filesystem::directory_iterator(kFortunesDir, error)) {
    // The .dat files beside the texts are the fortune program's binary indexes and would put
    // non-text bytes into the corpus.
    if (entry.is_regular_file() && entry.path().extension() != ".dat")
      files.push_back(entry.path());
  }
  // Directory order is unspecified. Sorting gives the same sequence of documents on each run over
  // the same files.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line, current;
    while (std::getline(in, line)) {
      if (line == "%") {
        // Two separators in a row, or one at the top of a file, add no empty entry.
        if (!current.empty()) entries.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next entry is
        // gathered.
        current.clear();
      } else {
        current += line;
        // `getline` strips the line end. Putting it back keeps the words on both sides of a line
        // break apart.
        current += '\n';
      }
    }
    // The last entry of a file may have no closing "%" line, so whatever is left over is stored
    // here.
    if (!current.empty()) entries.push_back(std::move(current));
  }
  return entries;
}

// Sentences of Zipf-distributed common English words, with capitals and punctuation.
Corpus zipf_english() {
  // The order matters: a word's place in the list sets its weight. Each entry must start with a
  // lower-case ASCII letter, because the first word of a sentence is capitalized by arithmetic on
  // that byte.
  static const char* kWords[] = {
      "the",     "of",          "and",         "to",         "in",         "a",         "is",
      "that",    "for",         "it",          "as",         "was",        "with",      "be",
      "by",      "on",          "not",         "he",         "this",       "are",       "or",
      "his",     "from",        "at",          "which",      "but",        "have",      "an",
      "had",     "they",        "you",         "were",       "their",      "one",       "all",
      "we",      "can",         "her",         "has",        "there",      "been",      "if",
      "more",    "when",        "will",        "would",      "who",        "so",        "people",
      "running", "houses",      "quickly",     "reading",    "written",    "thinking",  "national",
      "between", "government",  "important",   "children",   "different",  "following", "possible",
      "without", "information", "development", "university", "experience", "everything"};
  constexpr std::size_t kNumWords = std::size(kWords);
  std::vector<double> weights(kNumWords);
  // The weight is one over the rank: "the" gets 1, "of" 0.5, "and" 0.333. They need not add up to
  // 1, as `discrete_distribution` normalizes them.
  for (std::size_t i = 0; i < kNumWords; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  // The fixed seed makes the text repeatable with a given standard library. The engine's output is
  // set by the C++ standard, but the way the distributions use it is not, so another library may
  // give another text.
  std::mt19937_64 rng(7);
  std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> sentence_length(4, 18), sentences(1, 6);
  Corpus corpus{"english", "generated Zipf corpus (fortunes not installed)", {}, {}};
  fill(corpus, [&](std::string& out) {
    const int n = sentences(rng);
    for (int s = 0; s < n; ++s) {
      const int words = sentence_length(rng);
      for (int w = 0; w < words; ++w) {
        std::string word = kWords[pick(rng)];
        // Shifts the letter from the lower-case to the upper-case ASCII range, so "the" becomes
        // "The".
        if (w == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        out += word;
        // The last word of a sentence gets a full stop. After the others, about one word in nine
        // is followed by a comma.
        out += w + 1 == words ? ". " : (rng() % 9 == 0 ? ", " : " ");
      }
    }
    out += '\n';
  });
  return corpus;
}

Corpus english_corpus() {
  const std::vector<std::string> entries = fortune_entries();
  std::size_t total = 0;
  for (const auto& e : entries) total += e.size();
  // Below 1 MiB of fortunes the generated text is used, so that a small text is not repeated very
  // many times. The test also proves that `entries` is not empty, which the indexing and the
  // modulo below rely on.
  if (total < (1 << 20)) return zipf_english();
  Corpus corpus{"english", "fortunes, " + std::to_string(total / 1000) + " kB repeated", {}, {}};
  std::size_t next = 0;
  fill(corpus, [&](std::string& out) {
    out += entries[next];
    // Wraps round to the first entry, so the entries repeat in the same order until the corpus is
    // full.
    next = (next + 1) % entries.size();
  });
  return corpus;
}

// Code points of one script's letters, as UTF-8 strings.
std::vector<std::string> letters(char32_t first, char32_t last) {
  std::vector<std::string> out;
  for (char32_t c = first; c <= last; ++c) {
    std::string s;
    // Two bytes hold 11 bits, hence the limit of 0x800. For 0x03B1 the top bits are 0x0E and the
    // low six 0x31, giving CE B1.
    if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      // Three bytes carry 4, 6 and 6 bits. For 0x4E00 they are 0x4, 0x38 and 0x00, giving E4 B8
      // 80.
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    out.push_back(s);
  }
  return out;
}

Corpus mixed_corpus() {
  const std::vector<std::string> latin_plain = [] {
    std::vector<std::string> v;
    for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
    return v;
  }();
  const std::vector<std::string> latin_marks = {"é", "è", "ê", "ë", "à", "â", "ä", "ç", "ñ",
                                                "ö", "ü", "ß", "ø", "å", "ł", "ś", "ž", "ő"};
  const std::vector<std::string> greek_lower = letters(0x03B1, 0x03C9);
  const std::vector<std::string> greek_upper = letters(0x0391, 0x03A9);
  const std::vector<std::string> cyrillic_lower = letters(0x0430, 0x044F);
  const std::vector<std::string> cyrillic_upper = letters(0x0410, 0x042F);
  const std::vector<std::string> cjk = letters(0x4E00, 0x4FFF);
  const char* punctuation[] = {", ", ". ", "! ", "? ", "; ", " — ", " «", "» ", " (", ") ", " "};
  // Draws from this one generator decide everything below, so adding, dropping or reordering a
  // draw changes all the text after it, and the results no longer compare with earlier ones.
  std::mt19937_64 rng(11);
  auto one_of = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[rng() % v.size()];
  };
  std::uniform_int_distribution<int> word_length(2, 10), doc_words(40, 300);
  Corpus corpus{"mixed", "generated: Latin with diacritics, Greek, Cyrillic, CJK, digits", {}, {}};
  fill(corpus, [&](std::string& out) {
    const int words = doc_words(rng);
    for (int w = 0; w < words; ++w) {
      // Ten equal shares: three for Latin, two each for Greek, Cyrillic and CJK, and one for
      // numbers. Length and capital are drawn for each word, even where the branch ignores them.
      const int script = static_cast<int>(rng() % 10);
      const int length = word_length(rng);
      const bool capital = rng() % 4 == 0;
      if (script < 3) {  // Latin, one letter in four with a diacritic
        for (int i = 0; i < length; ++i) {
          std::string letter = rng() % 4 == 0 ? one_of(latin_marks) : one_of(latin_plain);
          // Taking off 32 works only on a single ASCII byte, as 'a' (97) becomes 'A' (65). A first
          // letter with a diacritic takes two bytes in UTF-8 and stays lower-case.
          if (i == 0 && capital && letter.size() == 1)
            letter[0] = static_cast<char>(letter[0] - 32);
          out += letter;
        }
      } else if (script < 5) {
        for (int i = 0; i < length; ++i)
          out += (i == 0 && capital) ? one_of(greek_upper) : one_of(greek_lower);
      } else if (script < 7) {
        for (int i = 0; i < length; ++i) {
          out += (i == 0 && capital) ? one_of(cyrillic_upper) : one_of(cyrillic_lower);
        }
      } else if (script < 9) {  // a CJK run, no spaces inside
        for (int i = 0; i < length; ++i) out += one_of(cjk);
      } else {
        out += std::to_string(rng() % 100000);
      }
      // One of these strings follows each word, and each of them contains a space, so two words
      // never run together.
      out += punctuation[rng() % std::size(punctuation)];
    }
    out += '\n';
  });
  return corpus;
}

const std::vector<Corpus>& corpora() {
  // Built once, on the first call, which `main` makes while registering benchmarks; generating the
  // text is therefore never timed. The vector does not change afterwards, so references to its
  // elements hold until the program exits.
  static const std::vector<Corpus> all = [] {
    std::vector<Corpus> v;
    v.push_back(english_corpus());
    v.push_back(mixed_corpus());
    return v;
  }();
  return all;
}

// Adding up the text lengths forces each token's text to be produced, and the token count turns
// the time of a pass into ns per token.
struct Totals {
  std::uint64_t tokens = 0;
  std::uint64_t text_bytes = 0;
};

Totals analyze_corpus(TextAnalyzer& analyzer, const Corpus& corpus) {
  Totals totals;
  for (std::size_t d = 0; d < corpus.documents.size(); ++d) {
    // A new stream for each document, so the cost of setting one up is part of the measured time.
    BoxTokenStream stream = analyzer.token_stream(corpus.document(d));
    while (stream.advance()) {
      ++totals.tokens;
      totals.text_bytes += stream.token().text.size();
    }
  }
  return totals;
}

void bench_analyzer(benchmark::State& state, const Corpus& corpus, const char* name) {
  // Shared by all analyzer benchmarks and built before the timed loop. `name` must be one the
  // default manager knows, since the result of `get` is dereferenced straight away.
  static const TokenizerManager manager = TokenizerManager::make_default();
  TextAnalyzer analyzer = *manager.get(name);
  Totals totals;
  for (auto _ : state) {
    // Assigned, not added, so the "tokens" counter describes a single pass however many iterations
    // run.
    totals = analyze_corpus(analyzer, corpus);
    benchmark::DoNotOptimize(totals.text_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes.size()));
  state.counters["tokens"] = static_cast<double>(totals.tokens);
}

// ICU's word segmentation and lower-casing of each word or number, on the same documents.
void bench_icu_peer(benchmark::State& state, const Corpus& corpus) {
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* words = ubrk_open(UBRK_WORD, "", nullptr, 0, &status);
  if (U_FAILURE(status)) {
    state.SkipWithError("ICU word break iterator unavailable");
    return;
  }
  // Both buffers live outside the loops and are reused, so the peer is not charged for an
  // allocation per document or per word.
  std::vector<UChar> utf16, lowered(256);
  Totals totals;
  for (auto _ : state) {
    totals = {};
    for (std::size_t d = 0; d < corpus.documents.size(); ++d) {
      const std::string_view doc = corpus.document(d);
      // UTF-16 never needs more units than UTF-8 needs bytes: one to three bytes make one unit,
      // four bytes make two. The extra unit leaves room for the terminator.
      utf16.resize(doc.size() + 1);
      int32_t length = 0;
      // ICU functions return at once when the status they are given already holds a failure, so an
      // old error would silently skip the work on this document.
      status = U_ZERO_ERROR;
      u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, doc.data(),
                    static_cast<int32_t>(doc.size()), &status);
      ubrk_setText(words, utf16.data(), length, &status);
      // Walks neighbouring boundaries: [start, end) is one segment, and each end becomes the next
      // start.
      for (int32_t start = ubrk_first(words), end = ubrk_next(words); end != UBRK_DONE;
           start = end, end = ubrk_next(words)) {
        if (ubrk_getRuleStatus(words) == UBRK_WORD_NONE) continue;  // spaces, punctuation
        status = U_ZERO_ERROR;
        int32_t out = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                   utf16.data() + start, end - start, "", &status);
        // On overflow ICU returns the length it needs, so one retry with that length plus a
        // terminator is enough. The buffer keeps its new size, and later words of that length fit
        // at the first try.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
          lowered.resize(static_cast<std::size_t>(out) + 1);
          status = U_ZERO_ERROR;
          out = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                             utf16.data() + start, end - start, "", &status);
        }
        ++totals.tokens;
        totals.text_bytes += static_cast<std::uint64_t>(out);
      }
    }
    benchmark::DoNotOptimize(totals.text_bytes);
  }
  ubrk_close(words);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.bytes.size()));
  state.counters["tokens"] = static_cast<double>(totals.tokens);
}

// A segment's worth of documents: each records two normed fields, some documents skip the
// second, then the segment is filled up.
void bench_fieldnorms(benchmark::State& state) {
  SchemaBuilder builder;
  builder.add_text_field("id", TextOptions().set_indexing_options(TextFieldIndexing()));
  builder.add_text_field("text", TextOptions().set_indexing_options(TextFieldIndexing()));
  const Schema schema = std::move(builder).build();
  constexpr std::uint32_t kDocs = 1'000'000;
  for (auto _ : state) {
    // A new writer in each iteration, so its creation and the growth of its storage are timed as
    // well.
    FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
    for (std::uint32_t doc = 0; doc < kDocs; ++doc) {
      (void)writer.record(doc, Field(0), 1);
      // Every seventh document leaves a gap in the second field. The multiplication wraps at 32
      // bits and scatters the lengths over 0 to 599: document 1 gets 361, document 2 gets 226.
      if (doc % 7 != 0) (void)writer.record(doc, Field(1), (doc * 2654435761u) % 600);
    }
    writer.fill_up_to_max_doc(kDocs);
    benchmark::DoNotOptimize(writer.mem_usage());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDocs));
}

const char* const kAnalyzers[] = {"raw", "default", "whitespace", "en_stem"};

// The key under which `main` registers a benchmark and `print_summary` looks up its result. Both
// must build it here, or the summary would ask for a name that never ran.
std::string bench_name(const Corpus& corpus, const std::string& what) {
  return "tokenize/" + corpus.name + "/" + what;
}

void print_summary(const vorbix::bench::MedianCollector& m) {
  std::printf("\n== quarnel tokenizer summary (medians of 5; CPU: %s) ==\n",
              vorbix::side_bench::cpu_model().c_str());
  for (const Corpus& corpus : corpora()) {
    std::printf("corpus %s: %.1f MB in %zu documents (%s)\n", corpus.name.c_str(),
                corpus.megabytes(), corpus.documents.size(), corpus.source.c_str());
    const std::string peer_name = bench_name(corpus, "icu_peer");
    const double peer_mbs = m.counter(peer_name, "bytes_per_second") / 1e6;
    const double peer_tokens = m.counter(peer_name, "tokens");
    std::printf("  %-11s %8.1f MB/s %7.1f ns/token (%.0f tokens)\n", "ICU peer", peer_mbs,
                peer_tokens > 0 ? m.ns(peer_name) / peer_tokens : 0.0, peer_tokens);
    for (const char* analyzer : kAnalyzers) {
      const std::string name = bench_name(corpus, analyzer);
      const double mbs = m.counter(name, "bytes_per_second") / 1e6;
      const double tokens = m.counter(name, "tokens");
      // Only marks the line in the printout. The figure is not checked, and the exit status does
      // not depend on it.
      const bool target = corpus.name == "english" && std::string_view(analyzer) == "default";
      std::printf("  %-11s %8.1f MB/s %7.1f ns/token (%.0f tokens): %.2fx the peer%s\n", analyzer,
                  mbs, tokens > 0 ? m.ns(name) / tokens : 0.0, tokens,
                  peer_mbs > 0 ? mbs / peer_mbs : 0.0, target ? " (target >= 2x)" : "");
    }
  }
  // The benchmark handles 1,000,000 documents per iteration, so dividing by 1e6 gives ns per
  // document. This has to change together with `kDocs`.
  const double norms_ns = m.ns("fieldnorms/record_and_fill_1M_docs") / 1e6;
  const Corpus& english = corpora().front();
  const double tokenize_ns =
      m.ns(bench_name(english, "default")) / static_cast<double>(english.documents.size());
  std::printf(
      "field norms: record (2 fields) + fill_up_to_max_doc %.2f ns per document, against %.0f ns "
      "per English document tokenized by \"default\" (%.2f %%)\n",
      norms_ns, tokenize_ns, tokenize_ns > 0 ? 100.0 * norms_ns / tokenize_ns : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // One iteration is a full pass over a large corpus, long enough to time by itself. The five
  // repetitions supply the values for the median.
  auto add = [](const std::string& name, auto fn) {
    return benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  };
  for (const Corpus& corpus : corpora()) {
    add(bench_name(corpus, "icu_peer"),
        [&corpus](benchmark::State& s) { bench_icu_peer(s, corpus); });
    for (const char* analyzer : kAnalyzers) {
      add(bench_name(corpus, analyzer),
          [&corpus, analyzer](benchmark::State& s) { bench_analyzer(s, corpus, analyzer); });
    }
  }
  add("fieldnorms/record_and_fill_1M_docs", bench_fieldnorms);

  vorbix::bench::MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The summary comes last because it reads the medians that `reporter` gathered during the run.
  print_summary(reporter);
  return 0;
}
