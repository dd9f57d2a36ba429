// Tests of the read side against what the writers were given: a random corpus round trip over
// the three record options, the doc set contract of SegmentPostings, positions, and the block
// score bounds, including blocks stored without a bound.
#include "quarnel/src/postings/segment_postings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarnel/src/postings/postings_test_support.h"
#include "quarnel/src/postings/postings_writer.h"
#include "quarnel/src/tokenizer/pre_tokenized_stream.h"

namespace quarnel {
namespace {

using postings_test::all_docs;
using postings_test::Bytes;
using postings_test::bytes_of;
using postings_test::FieldData;
using postings_test::SegmentFiles;

TextOptions text_field_options(IndexRecordOption option) {
  TextOptions options;
  options.set_indexing_options(TextFieldIndexing().set_index_option(option));
  return options;
}

// An option's index here is also its field number in write_corpus, so `kOptions[f]` and
// `fields[f]` belong together.
constexpr IndexRecordOption kOptions[] = {IndexRecordOption::kBasic, IndexRecordOption::kWithFreqs,
                                          IndexRecordOption::kWithFreqsAndPositions};

// term -> doc -> positions
using Model = std::map<std::string, std::map<DocId, std::vector<std::uint32_t>>>;

// A corpus of `num_docs` documents in which the term "dfK" occurs in exactly K documents for
// each K of `doc_freqs` ("df128" in document 0 among them), plus filler words.
struct Corpus {
  // Positions never fall within a document, but they may repeat or jump.
  std::vector<std::vector<std::pair<std::string, std::uint32_t>>> docs;  // (token, position)
  Model model;
};

// Collects each document's tokens first, then shuffles them and gives out positions, writing the
// same pairs to `docs` for the writers and to `model` for the checks. A `df` must not exceed
// `num_docs`: the resize would then pad the list with document 0.
Corpus make_corpus(std::mt19937& rng, DocId num_docs, const std::vector<std::uint32_t>& doc_freqs) {
  std::vector<std::vector<std::string>> occurrences(num_docs);
  for (const std::uint32_t df : doc_freqs) {
    std::vector<DocId> docs(num_docs);
    for (DocId d = 0; d < num_docs; ++d) docs[d] = d;
    std::shuffle(docs.begin(), docs.end(), rng);
    // Cutting a shuffled list of distinct documents leaves exactly `df` distinct ones.
    docs.resize(df);
    // Document 0 replaces an entry only when it is absent, so the count stays 128 without a
    // duplicate.
    if (df == 128 && std::find(docs.begin(), docs.end(), 0u) == docs.end()) docs[0] = 0;
    for (const DocId d : docs) {
      // About one time in eight the frequency is drawn from 1 to 300, otherwise from 1 to 4. The
      // long range reaches past 255, the stored block maximum that reads back as the largest u32.
      const std::uint32_t tf = 1 + rng() % (rng() % 8 == 0 ? 300 : 4);
      for (std::uint32_t i = 0; i < tf; ++i) occurrences[d].push_back("df" + std::to_string(df));
    }
  }
  Corpus corpus;
  corpus.docs.resize(num_docs);
  for (DocId d = 0; d < num_docs; ++d) {
    // Zero to five fillers from "w0" to "w49", so a document can end up with no token at all when
    // no "dfK" fell on it either.
    for (std::uint32_t i = rng() % 6; i > 0; --i) occurrences[d].push_back("w" + std::to_string(rng() % 50));
    std::shuffle(occurrences[d].begin(), occurrences[d].end(), rng);
    std::uint32_t position = 0;
    for (const std::string& token : occurrences[d]) {
      corpus.docs[d].emplace_back(token, position);
      // Appending in token order keeps a term's positions sorted, the form in which the cursor
      // returns them.
      corpus.model[token][d].push_back(position);
      // Sometimes the next token shares the position, sometimes one is left out.
      const std::uint32_t step = rng() % 10;
      // One draw in ten keeps the position, one in ten moves on by 3 and the others by 1. Two
      // equal tokens at one position give a gap of 0.
      position += step == 0 ? 0 : (step == 1 ? 3 : 1);
    }
  }
  return corpus;
}

PreTokenizedStream corpus_stream(
    const std::vector<std::pair<std::string, std::uint32_t>>& tokens) {
  PreTokenizedString pre;
  for (const auto& [text, position] : tokens) {
    Token token;
    token.text = text;
    token.position = position;
    pre.tokens.push_back(token);
  }
  return PreTokenizedStream(std::move(pre));
}

// The corpus indexed into fields 0 (Basic), 1 (WithFreqs) and 2 (WithFreqsAndPositions), with
// norms for fields 1 and 2.
struct WrittenCorpus {
  SegmentFiles files;
  std::vector<FieldData> fields;
  std::optional<FieldNormReaders> norms;
  // Tokens per document as the writer counted them, not yet turned into norm ids.
  std::vector<std::uint32_t> lengths;
};

// Runs the whole write path: indexes the documents into three fields, serializes, closes, then
// opens the fields for reading.
std::unique_ptr<WrittenCorpus> write_corpus(const Corpus& corpus) {
  SchemaBuilder builder = Schema::builder();
  for (const IndexRecordOption option : kOptions) {
    builder.add_text_field(index_record_option_name(option), text_field_options(option));
  }
  const Schema schema = std::move(builder).build();
  IndexingContext ctx(1024);
  PerFieldPostingsWriter writers = PerFieldPostingsWriter::for_schema(schema);
  const auto num_docs = static_cast<DocId>(corpus.docs.size());
  Bytes ids(num_docs);
  std::vector<std::uint32_t> lengths(num_docs);
  for (DocId d = 0; d < num_docs; ++d) {
    for (std::uint32_t f = 0; f < 3; ++f) {
      // index_text runs the stream to its end, so each field gets a new one, along with a new
      // IndexingPosition that starts at 0.
      PreTokenizedStream stream = corpus_stream(corpus.docs[d]);
      Term term = Term::with_type_and_field(Type::kStr, Field(f));
      IndexingPosition position;
      writers.get_for_field(Field(f)).index_text(d, stream, term, ctx, position);
      // The three fields see the same tokens, so the later rounds write the same length again.
      lengths[d] = position.num_tokens;
    }
    ids[d] = fieldnorm_to_id(lengths[d]);
  }
  auto written = std::make_unique<WrittenCorpus>();
  written->lengths = lengths;
  // Field 0 is left out and so written without norms; fields 1 and 2 share one list of ids.
  written->norms = written->files.norms({{1, ids}, {2, ids}}, num_docs);
  InvertedIndexSerializer serializer = written->files.serializer(schema);
  EXPECT_TRUE(serialize_postings(ctx, schema, writers, *written->norms, serializer));
  EXPECT_TRUE(std::move(serializer).close());
  // Opening waits until the serializer is closed, when the files are complete.
  for (std::uint32_t f = 0; f < 3; ++f) written->fields.push_back(*written->files.field(Field(f), kOptions[f]));
  return written;
}

TEST(SegmentPostings, RandomCorpusReadsBackAsWritten) {
  const unsigned seed = 2024;
  std::mt19937 rng(seed);
  // Full blocks hold 128 documents: 127 is a tail alone, 128 one block and no tail, 129 a block
  // and a tail of one, 300 two blocks and 44, 1000 seven blocks and 104.
  const Corpus corpus = make_corpus(rng, 1500, {1, 127, 128, 129, 300, 1000});
  const auto written = write_corpus(corpus);
  for (std::uint32_t f = 0; f < 3; ++f) {
    const FieldData& field = written->fields[f];
    ASSERT_EQ(field.termdict.num_terms(), corpus.model.size());
    for (const auto& [term, docs] : corpus.model) {
      SCOPED_TRACE(testing::Message() << "field " << f << " term " << term << " seed " << seed);
      // Positions are asked even of fields that do not record them. The cursor opens all the same,
      // with frequency 1 throughout field 0 and no positions in fields 0 and 1.
      SegmentPostings postings = field.open_term(term, IndexRecordOption::kWithFreqsAndPositions);
      ASSERT_EQ(postings.doc_freq(), docs.size());
      std::vector<std::uint32_t> positions;
      for (const auto& [doc, expected] : docs) {
        ASSERT_EQ(postings.doc(), doc);
        ASSERT_EQ(postings.term_freq(), f == 0 ? 1u : expected.size());
        postings.positions(positions);
        ASSERT_EQ(positions, f == 2 ? expected : std::vector<std::uint32_t>{});
        postings.advance();
      }
      ASSERT_EQ(postings.doc(), DOC_TERMINATED);
      // After the last document the cursor stands on the DOC_TERMINATED entries that fill out the
      // block, and a further step has to land on another of them.
      ASSERT_EQ(postings.advance(), DOC_TERMINATED) << "terminated stays terminated";

      // Seeks land where the model says, and positions stay right after skipped blocks.
      SegmentPostings seeking = field.open_term(term, IndexRecordOption::kWithFreqsAndPositions);
      DocId target = 0;
      while (true) {
        // A target lies 1 to 40 past the last hit, so the current document never satisfies it and
        // the cursor must move. The model's lower_bound gives the first document at or after the
        // target, which is what seek has to return.
        target += 1 + rng() % 40;
        const auto expected = docs.lower_bound(target);
        const DocId got = seeking.seek(target);
        if (expected == docs.end()) {
          ASSERT_EQ(got, DOC_TERMINATED);
          break;
        }
        ASSERT_EQ(got, expected->first) << "seek " << target;
        if (f == 2) {
          seeking.positions(positions);
          ASSERT_EQ(positions, expected->second);
        }
        target = got;
      }
    }
  }
  // Asking less than the field records: no frequencies, no positions.
  SegmentPostings basic = written->fields[2].open_term("df300", IndexRecordOption::kBasic);
  // kSkipFreq marks a field that has frequencies which this cursor passes over; it then reports 1
  // for a document whatever was stored.
  EXPECT_EQ(basic.block_cursor().freq_reading_option(), FreqReadingOption::kSkipFreq);
  EXPECT_EQ(basic.term_freq(), 1u);
  EXPECT_FALSE(basic.has_positions());
  std::vector<DocId> expected_docs;
  for (const auto& [doc, unused] : corpus.model.at("df300")) expected_docs.push_back(doc);
  EXPECT_EQ(all_docs(basic), expected_docs);
}

// The postings of documents first..first+n-1 in a Basic field.
SegmentPostings consecutive_docs(DocId first, std::size_t n) {
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("f", text_field_options(IndexRecordOption::kBasic));
  const Schema schema = std::move(builder).build();
  SegmentFiles files;
  InvertedIndexSerializer serializer = files.serializer(schema);
  // `n` is the token total, one per document, and no norms are given.
  auto field = serializer.new_field(Field(0), n, std::nullopt);
  EXPECT_TRUE(field->new_term(bytes_of("t"), static_cast<std::uint32_t>(n), false));
  for (std::size_t i = 0; i < n; ++i) field->write_doc(first + static_cast<DocId>(i), 0, {});
  // The term is still open here; close ends it together with the field.
  EXPECT_TRUE(field->close());
  EXPECT_TRUE(std::move(serializer).close());
  // A cursor shares the segment's bytes, so it stays usable after the local `files` is gone.
  return files.field(Field(0), IndexRecordOption::kBasic)->open_term("t", IndexRecordOption::kBasic);
}

TEST(SegmentPostings, DocSetContract) {
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  SegmentPostings empty = SegmentPostings::empty();
  // The end value is 2^31 - 1, above the document ids used here, so an ended cursor compares as
  // past such a target and seek returns at once.
  EXPECT_EQ(empty.doc(), 2147483647u);
  EXPECT_EQ(empty.doc_freq(), 0u);
  EXPECT_EQ(empty.fill_buffer(buffer), 0u);
  EXPECT_EQ(empty.count_including_deleted(), 0u);
  EXPECT_EQ(empty.seek(12), DOC_TERMINATED);
  const Bm25Weight weight = Bm25Weight::for_one_term_without_explain(1, 10, 1.0f);
  EXPECT_EQ(empty.block_cursor().block_max_score(FieldNormReader::constant(10, 1), weight), 0.0f);

  // The buffer takes 64 documents: 64 leave none for the second call, 65 leave one, and 200 fill
  // it twice.
  const struct {
    std::size_t n;
    std::size_t first_fill;
    std::size_t second_fill;
  } fills[] = {{64, 64, 0}, {65, 64, 1}, {200, 64, 64}};
  for (const auto& c : fills) {
    SegmentPostings postings = consecutive_docs(10, c.n);
    EXPECT_EQ(postings.fill_buffer(buffer), c.first_fill) << c.n;
    // First document 10 plus index 63 gives 73; a full first fill reaches the buffer's last slot
    // in the three cases.
    EXPECT_EQ(buffer[63], 73u);
    EXPECT_EQ(postings.fill_buffer(buffer), c.second_fill) << c.n;
  }

  // 300 documents make the blocks 0 to 127 and 128 to 255 and a tail from 256 to 299.
  SegmentPostings postings = consecutive_docs(0, 300);
  EXPECT_EQ(postings.seek(0), 0u) << "the current document does not move";
  EXPECT_EQ(postings.seek(5), 5u);
  EXPECT_EQ(postings.seek(3), 5u);
  EXPECT_EQ(postings.seek(255), 255u) << "the second block's last document";
  EXPECT_EQ(postings.block_cursor().doc(127), 255u);
  // From index 127 advance has to load the next block and restart at entry 0 instead of stepping
  // past the block's end.
  EXPECT_EQ(postings.advance(), 256u) << "it stood at index 127";
  // The tail gives DOC_TERMINATED as its last document, so a target past 299 still falls in it and
  // no further block is looked for.
  EXPECT_EQ(postings.block_cursor().skip_reader().last_doc_in_block(), DOC_TERMINATED);
  EXPECT_EQ(postings.seek(299), 299u);
  // One past the last document: the search inside the tail ends on the fill that follows entry 43,
  // which holds 299.
  EXPECT_EQ(postings.seek(300), DOC_TERMINATED);

  const std::vector<std::uint32_t> deleted = {1, 2, 200, 299};
  const AliveBitSet alive = AliveBitSet::for_test_from_deleted_docs(deleted, 300);
  SegmentPostings counted = consecutive_docs(0, 300);
  counted.seek(100);
  // From 100 on there are 200 documents; 200 and 299 are deleted, while 1 and 2 lie behind the
  // cursor, which leaves 198.
  EXPECT_EQ(counted.doc_freq_given_deletes(alive), 198u);
  EXPECT_EQ(counted.doc(), 100u) << "counted on a copy";
  EXPECT_EQ(counted.count(alive), 198u);
  // Called directly, count runs this cursor to its end, which is why doc_freq_given_deletes works
  // on a copy.
  EXPECT_EQ(counted.doc(), DOC_TERMINATED);
  EXPECT_EQ(consecutive_docs(0, 300).count_including_deleted(), 300u);
}

TEST(SegmentPostings, PositionsFromAnOffset) {
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("f", text_field_options(IndexRecordOption::kWithFreqsAndPositions));
  const Schema schema = std::move(builder).build();
  SegmentFiles files;
  InvertedIndexSerializer serializer = files.serializer(schema);
  auto field = serializer.new_field(Field(0), 0, std::nullopt);
  ASSERT_TRUE(field->new_term(bytes_of("t"), 2, true));
  // Gaps 5, 2, 7 stand for positions 5, 7 and 14; an offset of 3 shifts them to 8, 10 and 17.
  const std::vector<std::uint32_t> gaps = {5, 2, 7};
  field->write_doc(4, 3, gaps);
  field->write_doc(6, 1, std::vector<std::uint32_t>{0});
  ASSERT_TRUE(field->close());
  ASSERT_TRUE(std::move(serializer).close());
  const auto data = files.field(Field(0), IndexRecordOption::kWithFreqsAndPositions);
  SegmentPostings postings = data->open_term("t", IndexRecordOption::kWithFreqsAndPositions);
  std::vector<std::uint32_t> out = {99};
  postings.append_positions_with_offset(3, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{99, 8, 10, 17})) << "appended, not cleared";
  // This call replaces the contents of `out`, so the 99 that the appending call kept is gone.
  postings.positions_with_offset(3, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{8, 10, 17}));
  postings.advance();
  postings.positions(out);
  // The read for document 6 has to pass over the three values of document 4, and its sum starts
  // again from the offset, not from the previous document's last position.
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0}));
  SegmentPostings without = data->open_term("t", IndexRecordOption::kWithFreqs);
  without.positions(out);
  // `out` still held a value from the cursor before, so an empty result shows that positions
  // clears it even with nothing to read.
  EXPECT_TRUE(out.empty()) << "opened without positions";
}

// Every block's bound is at least every document's score in it.
void expect_bounds_hold(BlockSegmentPostings block, const FieldNormReader& norms,
                        const Bm25Weight& weight) {
  // `block` is a copy, so the caller's cursor stays where it was. The guard stops the loop if the
  // cursor never runs out; the 1,500 documents of the corpus need at most 12 blocks.
  for (int guard = 0; guard < 100 && !block.docs().empty(); ++guard) {
    const float bound = block.block_max_score(norms, weight);
    for (std::size_t i = 0; i < block.docs().size(); ++i) {
      const float score = weight.score(norms.fieldnorm_id(block.doc(i)), block.freq(i));
      ASSERT_GE(bound, score) << "doc " << block.doc(i) << " tf " << block.freq(i);
      // A score of 0 would be met even by a bound of 0, so scores must be positive for the
      // comparison above to mean something.
      ASSERT_GT(score, 0.0f);
    }
    block.advance();
  }
}

TEST(BlockSegmentPostings, BlockBoundsHoldWithNormsAndWithoutRecordedBounds) {
  std::mt19937 rng(77);
  const Corpus corpus = make_corpus(rng, 1500, {128, 300, 1000});
  const auto written = write_corpus(corpus);
  const FieldNormReader norms = *written->norms->get_field(Field(1)).value();
  std::uint64_t total_tokens = 0;
  for (const std::uint32_t len : written->lengths) total_tokens += len;
  const float avg = static_cast<float>(total_tokens) / 1500.0f;
  for (const char* term : {"df300", "df1000", "w7"}) {
    const FieldData& field = written->fields[1];
    const TermInfo info = *field.term_info(bytes_of(term));
    // Bound and scores are computed from this one weight, built from the term's own document
    // frequency; numbers from different weights could not be compared.
    const Bm25Weight weight = Bm25Weight::for_one_term_without_explain(info.doc_freq, 1500, avg);
    expect_bounds_hold(field.open_term(term, IndexRecordOption::kWithFreqs).block_cursor(), norms,
                       weight);
  }

  // A frequency field without norms stores (0, 0); scorers use the constant norm id 1. And a
  // term stored without frequencies in a frequency field (a JSON number): 5-byte entries
  // from 128 documents on, a tail without frequencies below.
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("f", text_field_options(IndexRecordOption::kWithFreqs));
  const Schema schema = std::move(builder).build();
  SegmentFiles files;
  InvertedIndexSerializer serializer = files.serializer(schema);
  // 3,000 tokens over 1,000 documents give the average length of 3.0 passed to the weight below.
  auto field = serializer.new_field(Field(0), 3000, std::nullopt);
  const DocId num_docs = 1000;
  ASSERT_TRUE(field->new_term(bytes_of("a"), 300, true));
  // Documents 0, 3, 6 and so on up to 897, with frequencies 1, 2, 3 in turn.
  for (DocId d = 0; d < 300; ++d) field->write_doc(d * 3, 1 + d % 3, {});
  ASSERT_TRUE(field->close_term());
  // 60 documents stay a tail, while 260 make two full blocks and a tail of four, so both layouts
  // are read.
  for (const auto& [term, n] : {std::pair{"n1", 60u}, std::pair{"n2", 260u}}) {
    // Doc freq 0 and no frequencies are what a DocIdRecorder term is written with.
    ASSERT_TRUE(field->new_term(bytes_of(term), 0, false));
    for (DocId d = 0; d < n; ++d) field->write_doc(d, 0, {});
    ASSERT_TRUE(field->close_term());
  }
  ASSERT_TRUE(field->close());
  ASSERT_TRUE(std::move(serializer).close());
  const auto data = files.field(Field(0), IndexRecordOption::kWithFreqs);
  const FieldNormReader constant = FieldNormReader::constant(num_docs, 1);
  for (const char* term : {"a", "n1", "n2"}) {
    SCOPED_TRACE(term);
    const TermInfo info = *data->term_info(bytes_of(term));
    const Bm25Weight weight = Bm25Weight::for_one_term_without_explain(info.doc_freq, num_docs, 3.0f);
    SegmentPostings postings = data->open_term(term, IndexRecordOption::kWithFreqs);
    expect_bounds_hold(postings.block_cursor(), constant, weight);
    if (term[0] == 'n') {
      for (DocId d = postings.doc(); d != DOC_TERMINATED; d = postings.advance()) {
        ASSERT_EQ(postings.term_freq(), 1u) << "a term stored without frequencies reads 1s";
      }
    }
  }
  // The field records frequencies but this term has none stored, so the cursor reports kNoFreq,
  // unlike the kSkipFreq of frequencies that exist and are passed over.
  EXPECT_EQ(data->open_term("n2", IndexRecordOption::kWithFreqs).block_cursor().freq_reading_option(),
            FreqReadingOption::kNoFreq);
}

TEST(BlockSegmentPostings, TailBoundsAndTheStoredMaximumFrequency) {
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("f", text_field_options(IndexRecordOption::kWithFreqs));
  const Schema schema = std::move(builder).build();
  SegmentFiles files;
  InvertedIndexSerializer serializer = files.serializer(schema);
  // With the same norm id 10 for the 400 documents, only the frequency sets their scores apart.
  const Bytes ids(400, 10);
  auto field = serializer.new_field(Field(0), 4000,
                                    FieldNormReader::from_data(OwnedBytes::from_vec(ids)));
  ASSERT_TRUE(field->new_term(bytes_of("t"), 200, true));
  // The first block holds documents 0 to 254, the tail 256 to 398. Frequency 400 falls in the
  // first block, at document 10, and 9 in the tail, at document 300.
  for (DocId d = 0; d < 200; ++d) field->write_doc(d * 2, d == 5 ? 400 : (d == 150 ? 9 : 1), {});
  ASSERT_TRUE(field->close());
  ASSERT_TRUE(std::move(serializer).close());
  const auto data = files.field(Field(0), IndexRecordOption::kWithFreqs);
  const FieldNormReader norms = FieldNormReader::from_data(OwnedBytes::from_vec(ids));
  const Bm25Weight weight = Bm25Weight::for_one_term_without_explain(200, 400, 10.0f);
  SegmentPostings postings = data->open_term("t", IndexRecordOption::kWithFreqs);
  BlockSegmentPostings& block = postings.block_cursor();
  // The block's true maximum is 400, which the entry does not keep exactly. Reading it as the
  // largest u32 makes the bound loose but not too low.
  EXPECT_EQ(block.skip_reader().block_info().block_wand_term_freq, 4294967295u)
      << "a stored 255 reads as the largest u32";
  EXPECT_EQ(block.block_max_score(norms, weight), weight.score(10, 4294967295u));

  // shallow_seek moves on to the tail, since 300 is past 254, without decoding it. With no
  // documents to look at, the bound falls back on the highest score the weight can give.
  block.shallow_seek(300);
  ASSERT_FALSE(block.block_is_loaded());
  EXPECT_EQ(block.block_max_score(norms, weight), weight.max_score()) << "an undecoded tail";
  // Once decoded, the tail's own documents give the bound: 9 at document 300 is the highest
  // frequency among them.
  block.load_block();
  EXPECT_EQ(block.block_max_score(norms, weight), weight.score(10, 9))
      << "the tail's best document, not the maximum cached before";

  // Norms that end inside the tail (documents 256 to 398), as in a damaged segment: the
  // documents past their end are bounded as a scorer scores them, one token long (document
  // 300 with 9), instead of the bound reading past the norms.
  const FieldNormReader short_norms = FieldNormReader::from_data(OwnedBytes::from_vec(Bytes(300, 10)));
  SegmentPostings damaged = data->open_term("t", IndexRecordOption::kWithFreqs);
  damaged.block_cursor().shallow_seek(300);
  damaged.block_cursor().load_block();
  // 300 ids cover documents 0 to 299, so document 300, with frequency 9, is the first one scored
  // with the past-the-end id.
  EXPECT_EQ(damaged.block_cursor().block_max_score(short_norms, weight),
            weight.score(FieldNormReader::kPastEndFieldnormId, 9));
}

}  // namespace
}  // namespace quarnel
