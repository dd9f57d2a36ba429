// Postings benchmark. Read side: one term of 10^6 documents in a positions field for each
// density 1 %, 10 % and 50 % (the documents spread over 10^8, 10^7 and 2 x 10^6 document
// numbers), measured for a full advance scan (docs/s), seeks 10 and 1,000 postings apart
// (ns/seek), shallow_seek + block_max_score per block, a walk reading every document's positions
// and the cost of opening the term (and a term of 10 documents). Write side: index_text of a
// 100,000-document synthetic corpus (Zipf-distributed words, 100 tokens per document) into a
// positions field, beside a peer built from the same token streams in the same run, an
// inverted index std::unordered_map<std::string, std::vector<uint32_t>> holding (document,
// position) per occurrence, then serialize_postings of the result (terms/s). Times are medians
// of --reps runs (default 3). Target: index_text at least 2x the peer's tokens/s, with less
// memory. Options: --reps=N, --docs=N (corpus documents), --vocabulary=N (words, default
// 50,000), --table-bits=K (2^K term map buckets, default 19, what a segment writer with the
// store's budget takes).
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench/side_bench_common.h"
#include "quarnel/src/directory/composite_file.h"
#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/fieldnorm/fieldnorms_serializer.h"
#include "quarnel/src/postings/postings_writer.h"
#include "quarnel/src/postings/segment_postings.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary.h"

namespace {

using namespace quarnel;
using vorbix::side_bench::median_seconds;

int g_reps = 3;
int g_table_bits = 19;
std::size_t g_vocabulary = 50000;
// Measured loops add their results here and main reads the sum at exit, so the compiler cannot
// drop the work as unused.
std::uint64_t g_sink = 0;

// Adds the bytes malloc serves from its arenas and those it maps directly. Large blocks, such as
// long vectors, usually take the second road and would be missing from the first figure alone.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Unlike assert, this runs in every build type, so callers can put the work itself, such as
// closing a file, inside the argument.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "postings_bench: %s failed\n", what);
    std::exit(1);
  }
}

// A view without a copy: the bytes are valid only as long as the string behind them.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The schema has a single field, which the rest of the benchmark addresses as Field(0).
Schema positions_schema() {
  TextOptions options;
  options.set_indexing_options(
      TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqsAndPositions));
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("body", options);
  return std::move(builder).build();
}

// ---- read side ----

struct BenchTerm {
  // Strictly ascending; kept after writing so that the seek benchmark can pick targets that exist.
  std::vector<DocId> docs;
  TermInfo info;
};

// Holds the field's whole postings and positions data; the ranges in each BenchTerm's info are cut
// out of these by open_term.
struct ReadField {
  OwnedBytes postings;
  OwnedBytes positions;
  std::vector<BenchTerm> terms;  // the big term, then the small one
  DocId num_docs = 0;
};

OwnedBytes sub_file(const RamDirectory& dir, const char* path) {
  auto composite = CompositeFile::open(*dir.open_read(path));
  check(composite.has_value(), path);
  return *composite->open_read(0)->read_bytes();
}

// Seeds the generator from the density (0.01 gives 10, 0.50 gives 500), so each density gets the
// same documents on every run. Writes both terms through the serializer into a RAM directory, then
// reads the files back to obtain the term infos and the bytes.
ReadField write_read_field(double density, std::size_t n) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(density * 1000));
  ReadField field;
  BenchTerm big;
  // Counts failures before a success, on average (1 - p) / p. With the step of 1 added below the
  // mean distance is 1 / p: at density 0.01 that is 99 + 1 = 100, so 10^6 documents span about
  // 10^8 numbers.
  std::geometric_distribution<std::uint32_t> gap(density);
  DocId d = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The first document may be number 0; each later one moves on by at least 1, which rules out
    // duplicates.
    d += (i == 0 ? 0 : 1) + gap(rng);
    big.docs.push_back(d);
  }
  field.num_docs = d + 1;
  BenchTerm small;
  // Documents 0 to 9,000. They fit below num_docs, since a million distinct ascending numbers in
  // the big term already reach past them.
  for (DocId i = 0; i < 10; ++i) small.docs.push_back(i * 1000);
  const Schema schema = positions_schema();
  RamDirectory dir = RamDirectory::create();
  InvertedIndexSerializer serializer = InvertedIndexSerializer::open(
      *dir.open_write("s.term"), *dir.open_write("s.idx"), *dir.open_write("s.pos"), schema);
  // A total of 20 tokens per document agrees with the constant norm of 20 and with the average
  // length given to the BM25 weight in run_read_side.
  auto fs = serializer.new_field(Field(0), 20ull * field.num_docs,
                                 FieldNormReader::constant(field.num_docs, 20));
  check(fs.has_value(), "new_field");
  std::vector<std::uint32_t> gaps;
  // "big" sorts before "small", so the terms enter the dictionary in ascending byte order.
  for (BenchTerm* term : {&big, &small}) {
    check(fs->new_term(bytes_of(term == &big ? "big" : "small"),
                       static_cast<std::uint32_t>(term->docs.size()), true).has_value(), "new_term");
    for (const DocId doc : term->docs) {
      // One to three occurrences per document, two on average, so the big term holds about 2
      // million positions. There is at least one, which the positions walk relies on when it takes
      // the last element.
      const std::uint32_t tf = 1 + static_cast<std::uint32_t>(rng() % 3);
      gaps.assign(tf, 0);
      for (auto& g : gaps) g = 1 + static_cast<std::uint32_t>(rng() % 6);
      fs->write_doc(doc, tf, gaps);
    }
    check(fs->close_term().has_value(), "close_term");
  }
  check(fs->close().has_value(), "close field");
  // Term, field and serializer are closed in this order before any of the files is opened for
  // reading below.
  check(std::move(serializer).close().has_value(), "close");
  auto terms = CompositeFile::open(*dir.open_read("s.term"));
  auto dict = TermDictionary::open(*terms->open_read(0));
  check(dict.has_value(), "dictionary");
  big.info = **dict->get("big");
  small.info = **dict->get("small");
  OwnedBytes postings = sub_file(dir, "s.idx");
  // Term ranges are applied to the bytes after the first 8, so these are skipped once here and
  // open_term can slice directly. The positions data is used from its start.
  postings.advance(8);
  field.postings = postings;
  field.positions = sub_file(dir, "s.pos");
  // run_read_side takes the big term from index 0 and the small one from index 1.
  field.terms.push_back(std::move(big));
  field.terms.push_back(std::move(small));
  return field;
}

// The first option names what the postings were written with, the second what this reader asks
// for. Without positions it asks for frequencies only and no position reader is built. Each call
// returns a fresh cursor already standing on the first document.
SegmentPostings open_term(const ReadField& field, const BenchTerm& term, bool positions) {
  auto block = BlockSegmentPostings::open(term.info.doc_freq, field.postings.read_bytes(term.info.postings_range),
                                          IndexRecordOption::kWithFreqsAndPositions,
                                          positions ? IndexRecordOption::kWithFreqsAndPositions
                                                    : IndexRecordOption::kWithFreqs);
  check(block.has_value(), "open postings");
  std::optional<PositionReader> reader;
  if (positions) {
    auto r = PositionReader::open(field.positions.read_bytes(term.info.positions_range));
    check(r.has_value(), "open positions");
    reader.emplace(std::move(*r));
  }
  return SegmentPostings::from_block_postings(std::move(*block), std::move(reader));
}

void line(const std::string& name, double value, const char* unit) {
  std::printf("%-58s %14.2f %s\n", name.c_str(), value, unit);
}

// Writing the field stays outside the timings, but each timed run opens its own cursor, because a
// cursor only moves forward. That puts one open into each scan, seek, bounds and walk figure.
void run_read_side() {
  const std::size_t n = 1000000;
  for (const double density : {0.01, 0.10, 0.50}) {
    const ReadField field = write_read_field(density, n);
    const BenchTerm& big = field.terms[0];
    const std::string tag = fmt::format("density {:>2.0f} %:", density * 100);
    std::printf("%s term of %zu documents over %u document numbers, %zu postings bytes\n",
                tag.c_str(), n, field.num_docs, big.info.postings_range.len());

    const double scan = median_seconds(g_reps, [&] {
      SegmentPostings postings = open_term(field, big, false);
      std::uint64_t sum = 0;
      // The cursor starts on a document, so doc() is read before the first advance; otherwise that
      // document would be skipped.
      for (DocId d = postings.doc(); d != DOC_TERMINATED; d = postings.advance()) sum += d;
      g_sink += sum;
    });
    line(tag + " advance scan", n / scan / 1e6, "M docs/s");

    for (const std::size_t stride : {std::size_t{10}, std::size_t{1000}}) {
      const std::size_t seeks = n / stride;
      const double t = median_seconds(g_reps, [&] {
        SegmentPostings postings = open_term(field, big, false);
        // Starts at 1 because the cursor already stands on docs[0]. With stride 1,000 the targets
        // are docs[1000], docs[2000] and so on up to docs[999000], all present in the list.
        for (std::size_t i = 1; i < seeks; ++i) g_sink += postings.seek(big.docs[i * stride]);
      });
      line(tag + fmt::format(" seek, {} postings apart", stride), t / seeks * 1e9, "ns/seek");
    }

    const FieldNormReader norms = FieldNormReader::constant(field.num_docs, 20);
    const Bm25Weight weight = Bm25Weight::for_one_term_without_explain(n, field.num_docs, 20.0f);
    std::size_t blocks = 0;
    const double bounds = median_seconds(g_reps, [&] {
      SegmentPostings postings = open_term(field, big, false);
      BlockSegmentPostings& block = postings.block_cursor();
      // Reset in each run, so that after the timing it holds the count of one run and not the sum
      // over all of them.
      blocks = 0;
      float best = 0;
      // Seeking to one past a block's last document enters the next block. The loop stops at the
      // block whose last document reads DOC_TERMINATED, without scoring or counting it.
      while (block.last_doc_in_block() != DOC_TERMINATED) {
        best = std::max(best, block.block_max_score(norms, weight));
        block.shallow_seek(block.last_doc_in_block() + 1);
        ++blocks;
      }
      g_sink += static_cast<std::uint64_t>(best);
    });
    line(tag + " shallow_seek + block_max_score", bounds / blocks * 1e9, "ns/block");

    std::uint64_t positions_read = 0;
    const double walk = median_seconds(g_reps, [&] {
      SegmentPostings postings = open_term(field, big, true);
      // One buffer serves all documents of a run, so its capacity can be reused.
      std::vector<std::uint32_t> out;
      positions_read = 0;
      for (DocId d = postings.doc(); d != DOC_TERMINATED; d = postings.advance()) {
        postings.positions(out);
        positions_read += out.size();
        g_sink += out.back();
      }
    });
    line(tag + " positions walk", n / walk / 1e6, fmt::format("M docs/s ({:.1f} M positions/s)",
                                                            positions_read / walk / 1e6).c_str());

    for (const BenchTerm* term : {&field.terms[0], &field.terms[1]}) {
      // The big term is opened fewer times than the small one; dividing by the number of opens
      // makes both figures the cost of one open, position reader included.
      const int opens = term == &field.terms[0] ? 20 : 100000;
      const double t = median_seconds(g_reps, [&] {
        for (int i = 0; i < opens; ++i) g_sink += open_term(field, *term, true).doc();
      });
      line(tag + fmt::format(" open a term of {} documents", term->docs.size()), t / opens * 1e9,
           "ns/open");
    }
  }
}

// ---- write side ----

// Words of 1 to 4 syllables, most frequent first.
std::vector<std::string> vocabulary(std::size_t n, std::mt19937_64& rng) {
  static const char* kSyllables[] = {"ka", "to", "ri", "men", "sa", "lo", "ven", "di", "pa",
                                     "sel", "ar", "mo", "tin", "be", "ru", "na", "gol", "fe",
                                     "qui", "das", "or", "lim", "cho", "ste", "wa", "nor"};
  std::vector<std::string> words;
  std::unordered_map<std::string, bool> seen;
  // Runs until n distinct words are found. 26 syllables give at most 26 + 676 + 17,576 + 456,976 =
  // 475,254 sequences, which bounds n. A given one-syllable word comes up about once in 104 draws,
  // so short words tend to be found early and land on the frequent ranks.
  while (words.size() < n) {
    std::string w;
    const std::size_t count = 1 + rng() % 4;
    for (std::size_t i = 0; i < count; ++i) w += kSyllables[rng() % std::size(kSyllables)];
    // The map copies the word as its key, so the string can still be moved into the list; a
    // duplicate fails to insert and is dropped.
    if (seen.emplace(w, true).second) words.push_back(std::move(w));
  }
  return words;
}

// A token stream over one document's word ids.
class WordStream final : public TokenStream {
 public:
  // Borrows the vocabulary and the id range; both have to outlive the stream.
  WordStream(const std::vector<std::string>& vocab, const std::uint32_t* begin, const std::uint32_t* end)
      : vocab_(&vocab), next_(begin), end_(end) {}
  // Overwrites the one token in place, so its text buffer is reused and a caller must copy what it
  // wants to keep. The position grows by one per word.
  bool advance() override {
    if (next_ == end_) return false;
    token_.text.assign((*vocab_)[*next_++]);
    ++token_.position;
    return true;
  }
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }

 private:
  const std::vector<std::string>* vocab_;
  const std::uint32_t* next_;
  const std::uint32_t* end_;
  Token token_;
};

// Draws all word ids before any timing, so random number generation is in none of the figures and
// the floor, index_text and the peer read identical streams. The index of the last timed run is
// kept and then serialized.
void run_write_side(std::size_t num_docs) {
  std::mt19937_64 rng(9);
  const std::vector<std::string> vocab = vocabulary(g_vocabulary, rng);
  std::vector<double> weights(vocab.size());
  // Weight 1 / rank: 1, 0.5, 0.33 and so on. For 50,000 words they sum to about 11.4, so the first
  // word makes up nearly 9 % of all tokens.
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
  std::discrete_distribution<std::uint32_t> zipf(weights.begin(), weights.end());
  const std::size_t tokens_per_doc = 100;
  // One flat array: document d owns the ids from d * 100 up to, but not including, (d + 1) * 100.
  std::vector<std::uint32_t> tokens(num_docs * tokens_per_doc);
  for (auto& t : tokens) t = zipf(rng);
  const double total_tokens = static_cast<double>(tokens.size());
  std::printf("write side: %zu documents, %zu tokens, vocabulary of %zu words (Zipf s = 1)\n",
              num_docs, tokens.size(), vocab.size());

  // The floor: the token streams alone.
  const double streams = median_seconds(g_reps, [&] {
    std::uint64_t sum = 0;
    for (std::size_t d = 0; d < num_docs; ++d) {
      WordStream stream(vocab, tokens.data() + d * tokens_per_doc, tokens.data() + (d + 1) * tokens_per_doc);
      while (stream.advance()) sum += stream.token().text.size();
    }
    g_sink += sum;
  });
  std::printf("%-58s %14.2f M tokens/s\n", "token streams alone (floor)", total_tokens / streams / 1e6);

  const Schema schema = positions_schema();
  std::size_t ours_memory = 0;
  std::size_t num_terms = 0;
  std::unique_ptr<IndexingContext> kept;
  std::unique_ptr<PerFieldPostingsWriter> kept_writers;
  const double ours = median_seconds(g_reps, [&] {
    // Each run starts from an empty context; 19 bits give 524,288 buckets.
    auto ctx = std::make_unique<IndexingContext>(std::size_t{1} << g_table_bits);
    auto writers = std::make_unique<PerFieldPostingsWriter>(PerFieldPostingsWriter::for_schema(schema));
    PostingsWriter& writer = writers->get_for_field(Field(0));
    Term term = Term::with_type_and_field(Type::kStr, Field(0));
    for (std::size_t d = 0; d < num_docs; ++d) {
      WordStream stream(vocab, tokens.data() + d * tokens_per_doc, tokens.data() + (d + 1) * tokens_per_doc);
      // New for each document, so no position state carries over from the one before.
      IndexingPosition position;
      writer.index_text(static_cast<DocId>(d), stream, term, *ctx, position);
    }
    // Both figures have to be read before the context is moved into kept, which leaves ctx null.
    ours_memory = ctx->mem_usage();
    num_terms = ctx->term_index.len();
    kept = std::move(ctx);
    kept_writers = std::move(writers);
  });

  std::size_t peer_memory = 0;
  const double peer = median_seconds(g_reps, [&] {
    // Taken before the map exists and compared while it is still alive, so the difference covers
    // nodes, keys, buckets and the spare capacity of the vectors.
    const std::size_t before = heap_in_use();
    auto index = std::make_unique<std::unordered_map<std::string, std::vector<std::uint32_t>>>();
    for (std::size_t d = 0; d < num_docs; ++d) {
      WordStream stream(vocab, tokens.data() + d * tokens_per_doc, tokens.data() + (d + 1) * tokens_per_doc);
      while (stream.advance()) {
        // Creates an empty list at a word's first occurrence. Each occurrence appends two numbers:
        // position 5 in document 7 adds 7, then 5. At 10 million tokens that is 80 MB before any
        // overhead.
        std::vector<std::uint32_t>& postings = (*index)[stream.token().text];
        postings.push_back(static_cast<std::uint32_t>(d));
        postings.push_back(static_cast<std::uint32_t>(stream.token().position));
      }
    }
    peer_memory = heap_in_use() - before;
    g_sink += index->size();
  });
  // The ratio divides peer seconds by index_text seconds, so above 1 means index_text is faster: 5
  // s against 2 s prints 2.50x. The memory ratio below also has the peer on top, so there above 1
  // means less memory used.
  std::printf("%-58s %14.2f M tokens/s | peer %8.2f M tokens/s | %6.2fx\n", "index_text",
              total_tokens / ours / 1e6, total_tokens / peer / 1e6, peer / ours);
  std::printf("%-58s %14.1f MB       | peer %8.1f MB       | %6.2fx\n", "memory after indexing",
              ours_memory / 1e6, peer_memory / 1e6, static_cast<double>(peer_memory) / ours_memory);
  std::printf("index_text target (>= 2x the peer's tokens/s, less memory): %s\n",
              peer / ours >= 2 && ours_memory < peer_memory ? "met" : "NOT met");

  // An empty norms file: the field has none, as the postings writer's caller may pass.
  const double serialize = median_seconds(g_reps, [&] {
    // Each run writes into a new directory, while the kept index is serialized again each time.
    // The norms file is closed before its reader is opened.
    RamDirectory dir = RamDirectory::create();
    FieldNormsSerializer norms = FieldNormsSerializer::from_write(*dir.open_write("s.fieldnorm"));
    check(std::move(norms).close().has_value(), "norms");
    auto readers = FieldNormReaders::open(*dir.open_read("s.fieldnorm"), static_cast<std::uint32_t>(num_docs));
    InvertedIndexSerializer serializer = InvertedIndexSerializer::open(
        *dir.open_write("s.term"), *dir.open_write("s.idx"), *dir.open_write("s.pos"), schema);
    check(serialize_postings(*kept, schema, *kept_writers, *readers, serializer).has_value(), "serialize");
    check(std::move(serializer).close().has_value(), "close");
  });
  line(fmt::format("serialize_postings ({} terms)", num_terms), num_terms / serialize / 1e6,
       "M terms/s");
  // The same seconds spread over all token occurrences instead of distinct terms, which makes the
  // figure comparable with the index_text rate.
  line("serialize_postings, per token", total_tokens / serialize / 1e6, "M tokens/s");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t num_docs = 100000;
  for (int i = 1; i < argc; ++i) {
    // The compared length includes the equals sign, so the value starts right behind it. Unknown
    // arguments are ignored and a repeated option takes its last value. Parsing comes first
    // because both sides read these globals.
    if (std::strncmp(argv[i], "--reps=", 7) == 0) g_reps = std::atoi(argv[i] + 7);
    if (std::strncmp(argv[i], "--docs=", 7) == 0) num_docs = std::strtoull(argv[i] + 7, nullptr, 10);
    if (std::strncmp(argv[i], "--table-bits=", 13) == 0) g_table_bits = std::atoi(argv[i] + 13);
    if (std::strncmp(argv[i], "--vocabulary=", 13) == 0) g_vocabulary = std::strtoull(argv[i] + 13, nullptr, 10);
  }
  std::printf("postings_bench: medians of %d runs\nCPU: %s\nbuild: %s\n", g_reps,
              vorbix::side_bench::cpu_model().c_str(), VORBIX_BUILD_FLAGS);
  run_read_side();
  run_write_side(num_docs);
  // Making the exit code depend on the sum is what keeps the accumulated results observable.
  return g_sink == 42 ? 1 : 0;
}
