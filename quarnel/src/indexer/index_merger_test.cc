// Index merger: the document mapping, postings with live frequencies and positions, norms and
// token totals, the document store step (stacked or re-added) and the refusals of damaged
// sources. Segments are written straight through the segment writer into a RAM index.
#include "quarnel/src/indexer/index_merger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/common/bit_set.h"
#include "quarnel/src/fastfield/alive_bitset.h"
#include "quarnel/src/fieldnorm/fieldnorm_table.h"
#include "quarnel/src/indexer/delta_computer.h"
#include "quarnel/src/indexer/merge_test_support.h"
#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/store/test_helpers.h"
#include "quarnel/src/termdict/fst_termdict/term_dictionary_builder.h"

namespace quarnel {
namespace {

using merge_test::delete_docs;
using merge_test::read_component;
using merge_test::rewrite_component;
using segment_test::StoreSchema;
using Bytes = std::vector<std::uint8_t>;

// A decoded posting; the defaulted equality lets the tests compare whole posting lists, positions
// included.
struct Posting {
  DocId doc;
  std::uint32_t term_freq;
  std::vector<std::uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// Builds source segments directly in the RAM directory of index_, merges them without an index
// writer, and reads the result back through fresh readers.
class IndexMergerTest : public ::testing::Test {
 protected:
  // Uses EXPECT_TRUE because ASSERT_TRUE needs a function returning void; a failed build is
  // reported before the dereference.
  Index make_index(IndexSettings settings = segment_test::inline_compression()) {
    auto index = IndexBuilder().schema(s_.schema).settings(settings).create_in_ram();
    EXPECT_TRUE(index);
    return std::move(*index);
  }

  // Each pair is a document's id and text, and one call writes one segment, so document ids follow
  // the order of the list.
  Segment segment_of(const std::vector<std::pair<std::string, std::string>>& docs) {
    return segment_of(index_, docs);
  }
  Segment segment_of(const Index& index,
                     const std::vector<std::pair<std::string, std::string>>& docs) {
    std::vector<CompactDoc> compact;
    for (const auto& [id, text] : docs) compact.push_back(segment_test::store_doc(s_, id, text));
    return segment_test::write_segment(index, compact);
  }
  // `n` documents with ids of one length, so that every stored document has the same size.
  Segment numbered_segment(const Index& index, int n, char prefix = 'd') {
    std::vector<std::pair<std::string, std::string>> docs;
    // With the prefix 'd', document 7 gets the id "d007". The length stays constant as long as `n`
    // is at most 1000, and the fixed text "w" keeps the rest equal too.
    for (int i = 0; i < n; ++i) docs.emplace_back(fmt::format("{}{:03}", prefix, i), "w");
    return segment_of(index, docs);
  }

  // Another handle on index_'s directory and inventory with its own schema and settings, for
  // sources written differently.
  Index sibling(Schema schema, IndexSettings settings) {
    // Sharing the directory and inventory lets a merge through index_ open segments that were
    // written under this other schema.
    IndexMeta meta;
    meta.schema = std::move(schema);
    meta.index_settings = settings;
    return Index::open_from_metas(index_.directory(), meta, index_.inventory());
  }

  // Counts blocks through their checkpoints, which tells stacked stores from copied ones: stacking
  // keeps partly filled blocks, copying fills them.
  static std::size_t store_blocks(const Segment& segment) {
    auto store = open(segment).get_store_reader(1);
    EXPECT_TRUE(store);
    auto checkpoints = store->checked_block_checkpoints();
    EXPECT_TRUE(checkpoints);
    return checkpoints->size();
  }

  // Runs the steps a real merge needs, in order: open the sources, create the target segment, open
  // its serializer, write. The first error is passed on, so the failure tests can look at its
  // kind.
  static Result<Segment> merge(const Index& index, const std::vector<Segment>& sources) {
    VX_ASSIGN_OR_RETURN(IndexMerger merger, IndexMerger::open(index.schema(), sources));
    Segment merged = index.new_segment();
    VX_ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(merged));
    VX_ASSIGN_OR_RETURN(const std::uint32_t max_doc,
                        std::move(merger).write(std::move(serializer)));
    // The target segment was created before the live count was known, so the count is attached to
    // the handle afterwards.
    return merged.with_max_doc(max_doc);
  }
  // For merges that are expected to succeed; prints the error before the dereference.
  Segment merge_ok(const std::vector<Segment>& sources) {
    auto merged = merge(index_, sources);
    EXPECT_TRUE(merged) << merged.error().display();
    return std::move(*merged);
  }

  static SegmentReader open(const Segment& segment) {
    auto reader = SegmentReader::open(segment);
    EXPECT_TRUE(reader) << reader.error().display();
    return std::move(*reader);
  }

  // Fetches documents by ascending new id, so the returned list shows the numbering as well as the
  // contents.
  std::vector<std::string> stored_ids(const Segment& segment) {
    const SegmentReader reader = open(segment);
    auto store = reader.get_store_reader(1);
    EXPECT_TRUE(store);
    std::vector<std::string> ids;
    for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
      auto stored = store->get(doc);
      EXPECT_TRUE(stored) << stored.error().display();
      ids.emplace_back(*stored->get_first(s_.id)->as_str());
    }
    return ids;
  }

  // Every posting of `word` in `field`, positions read when the field has them.
  std::vector<Posting> postings(const Segment& segment, Field field, std::string_view word) {
    // Opens a new reader on each call, so what is compared comes from the segment's files and not
    // from state left by the merge.
    const SegmentReader reader = open(segment);
    auto inverted = reader.inverted_index(field);
    EXPECT_TRUE(inverted);
    auto read = (*inverted)->read_postings(Term::from_field_text(field, word),
                                           IndexRecordOption::kWithFreqsAndPositions);
    EXPECT_TRUE(read);
    std::vector<Posting> out;
    // A word missing from the dictionary gives an empty list, the same as a word without postings;
    // the first test that needs the difference asks for the term info.
    if (!read->has_value()) return out;
    SegmentPostings& p = **read;
    for (DocId doc = p.doc(); doc != DOC_TERMINATED; doc = p.advance()) {
      Posting posting{doc, p.term_freq(), {}};
      p.positions(posting.positions);
      out.push_back(std::move(posting));
    }
    return out;
  }

  // Has to be declared before index_, whose initializer calls make_index() and reads s_.schema.
  StoreSchema s_ = segment_test::store_schema();
  Index index_ = make_index();
};

// Checks the mapping itself for sources with and without deletes, then confirms through the stored
// ids that a merge follows it.
TEST_F(IndexMergerTest, LiveDocumentsAreNumberedDenselyInSourceOrder) {
  const Segment a = segment_of({{"a0", "x"}, {"a1", "x"}, {"a2", "x"}});
  const Segment b = segment_of({{"b0", "x"}, {"b1", "x"}});
  using Addrs = std::vector<columnar::RowAddr>;

  auto stacked = IndexMerger::open(s_.schema, {a, b});
  ASSERT_TRUE(stacked);
  const SegmentDocIdMapping plain = stacked->doc_id_mapping();
  EXPECT_EQ(plain.mapping_type, MappingType::kStacked);
  // Three documents of a take new ids 0 to 2 and two of b take 3 and 4; with no deletes the type
  // stays kStacked and neither source has a bitset.
  EXPECT_EQ(plain.new_doc_id_to_old_doc_addr, (Addrs{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}));
  EXPECT_FALSE(plain.alive_bitsets[0] || plain.alive_bitsets[1]);

  const Segment c =
      delete_docs(segment_of({{"c0", "x"}, {"c1", "x"}, {"c2", "x"}, {"c3", "x"}}), {1});
  auto shuffled = IndexMerger::open(s_.schema, {c, b});
  ASSERT_TRUE(shuffled);
  // Three live documents of c and two of b.
  EXPECT_EQ(shuffled->max_doc(), 5u);
  const SegmentDocIdMapping mapping = shuffled->doc_id_mapping();
  EXPECT_EQ(mapping.mapping_type, MappingType::kStackedWithDeletes);
  // Row 1 of source 0 is missing from the list, but the new ids, being list positions, have no
  // hole.
  EXPECT_EQ(mapping.new_doc_id_to_old_doc_addr, (Addrs{{0, 0}, {0, 2}, {0, 3}, {1, 0}, {1, 1}}));
  ASSERT_TRUE(mapping.alive_bitsets[0]);
  EXPECT_FALSE(mapping.alive_bitsets[1]);
  // Shared with the reader, not copied.
  EXPECT_EQ(mapping.alive_bitsets[0]->words().data(),
            shuffled->readers()[0].alive_bitset()->bitset().words().data());

  // A source without a live document gets no reader; the others keep their order.
  const Segment gone = delete_docs(segment_of({{"g0", "x"}, {"g1", "x"}}), {0, 1});
  // The segment without live documents is listed first, so that the test shows ordinals being
  // given to opened readers: address (0, 0) now means the first document of b.
  auto skipping = IndexMerger::open(s_.schema, {gone, b, a});
  ASSERT_TRUE(skipping);
  ASSERT_EQ(skipping->readers().size(), 2u);
  EXPECT_EQ(skipping->readers()[0].segment_id(), b.id());
  EXPECT_EQ(skipping->doc_id_mapping().new_doc_id_to_old_doc_addr.front(),
            (columnar::RowAddr{0, 0}));

  // The same sources through a full merge: c1 is gone and b0 follows directly on c3.
  const Segment merged = merge_ok({c, b});
  EXPECT_EQ(merged.meta().max_doc(), 5u);
  EXPECT_EQ(stored_ids(merged), (std::vector<std::string>{"c0", "c2", "c3", "b0", "b1"}));
}

TEST_F(IndexMergerTest, TheDocumentLimitIsCheckedBeforeAnythingIsWritten) {
  // The helper needs only a number, so both sides of the limit can be tried without building a
  // segment: 2^31 - 1 passes and 2^31 is refused.
  auto below = check_merged_doc_count(2'147'483'647);
  ASSERT_TRUE(below);
  EXPECT_EQ(*below, 2'147'483'647u);
  auto at = check_merged_doc_count(2'147'483'648);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().kind(), QuarnelError::Kind::kInvalidArgument);
  // The text is compared literally, including the missing space after the comma.
  EXPECT_EQ(at.error().get_if<QuarnelError::InvalidArgument>()->text,
            "The segment resulting from this merge would have 2147483648 docs,which exceeds the "
            "limit 2147483648.");
}

// After the merge a0 is document 0, a2 is 1, b0 is 2 and b1 is 3; the expectations below use these
// new ids.
TEST_F(IndexMergerTest, PostingsKeepLiveDocumentsWithTheirPositions) {
  const Segment a = delete_docs(
      segment_of({{"a0", "red fox"}, {"a1", "lonely ghost"}, {"a2", "red red dog fox"}}), {1});
  const Segment b = segment_of({{"b0", "fox"}, {"b1", "green red"}});
  const Segment merged = merge_ok({a, b});

  // Both words of a1 occur nowhere else, so the merge should drop them entirely.
  EXPECT_TRUE(postings(merged, s_.text, "ghost").empty()) << "only in a deleted document";
  EXPECT_TRUE(postings(merged, s_.text, "lonely").empty());
  // "red red dog fox" contributes two positions to one posting, and b0, new document 2, is skipped
  // because it has no "red".
  EXPECT_EQ(postings(merged, s_.text, "red"),
            (std::vector<Posting>{{0, 1, {0}}, {1, 2, {0, 1}}, {3, 1, {1}}}));
  // The position 3 in document 1 is counted within that document, so renumbering documents leaves
  // it as it was.
  EXPECT_EQ(postings(merged, s_.text, "fox"),
            (std::vector<Posting>{{0, 1, {1}}, {1, 1, {3}}, {2, 1, {0}}}));

  // The term's stored document frequency is the sum of the live ones.
  const SegmentReader reader = open(merged);
  auto inverted = reader.inverted_index(s_.text);
  ASSERT_TRUE(inverted);
  auto doc_freq = (*inverted)->doc_freq(Term::from_field_text(s_.text, "fox"));
  ASSERT_TRUE(doc_freq);
  EXPECT_EQ(*doc_freq, 3u);
  // Looks in the dictionary itself, as an empty posting list would not show whether the term had
  // been written with no documents.
  auto ghost = (*inverted)->get_term_info(Term::from_field_text(s_.text, "ghost"));
  ASSERT_TRUE(ghost);
  EXPECT_FALSE(ghost->has_value()) << "absent from the new dictionary";

  // A documents-only field keeps no frequencies.
  auto id_index = reader.inverted_index(s_.id);
  ASSERT_TRUE(id_index);
  // The id "a2" was row 2 of its source and must now point to document 1, since a1 before it was
  // deleted.
  auto id_info = (*id_index)->get_term_info(Term::from_field_text(s_.id, "a2"));
  ASSERT_TRUE(id_info && id_info->has_value());
  auto id_postings = (*id_index)->read_postings_from_terminfo(**id_info, IndexRecordOption::kBasic);
  ASSERT_TRUE(id_postings);
  EXPECT_EQ(id_postings->doc(), 1u);
  // write_doc() received a term frequency of 0 for this field, and none may appear on reading.
  EXPECT_TRUE(id_postings->block_cursor().freqs().empty());

  // Norms follow the documents.
  auto norms = reader.get_fieldnorms_reader(s_.text);
  ASSERT_TRUE(norms);
  // Token counts of "red fox", "red red dog fox", "fox" and "green red". They pass through norm
  // ids and back, and lengths this small survive that unchanged.
  const std::vector<std::uint32_t> lengths = {2, 4, 1, 2};
  for (DocId doc = 0; doc < 4; ++doc) {
    EXPECT_EQ(id_to_fieldnorm(norms->fieldnorm_id(doc)), lengths[doc]) << doc;
  }
}

// Calls the delta computer on its own, three times on one object, so the reuse of its buffer is
// covered as well.
TEST_F(IndexMergerTest, PositionsBecomeWrappingGaps) {
  DeltaComputer delta;
  const std::vector<std::uint32_t> positions = {3, 7, 7, 12};
  const auto gaps = delta.compute_delta(positions);
  // The first gap is the position itself, counted from 0; then 7-3, 7-7 and 12-7. A repeated
  // position gives 0.
  EXPECT_EQ(std::vector(gaps.begin(), gaps.end()), (std::vector<std::uint32_t>{3, 4, 0, 5}));
  // More than the 512 entries the buffer starts with.
  const std::vector<std::uint32_t> many(600, 9);
  EXPECT_EQ(delta.compute_delta(many).size(), 600u) << "the buffer grows";
  const std::vector<std::uint32_t> wrap = {5, 2};
  // 2 - 5 wraps around to 2^32 - 3. Gaps are unsigned, so a decreasing pair neither fails nor is
  // clamped.
  EXPECT_EQ(delta.compute_delta(wrap)[1], 0xFFFF'FFFDu);
}

// Covers the three ways to a total: the exact count, the norm histogram and the scaled count,
// followed by the sum a merge stores.
TEST_F(IndexMergerTest, TokenTotalsAreExactWithoutDeletesAndFromNormsWithThem) {
  const Segment plain = segment_of({{"p0", "one two three"}, {"p1", "four five"}});
  const Segment with_deletes =
      delete_docs(segment_of({{"d0", "a b c d e f g"}, {"d1", "x"}, {"d2", "y z"}}), {1});
  struct Case {
    const Segment* segment;
    std::uint64_t expected;
  };
  // The plain segment has 3 + 2 tokens. The other drops the one-token d1 and keeps 7 + 2, where
  // scaling its total of 10 by 2/3 would have given 6, so the case tells the two estimates apart.
  for (const Case& c : {Case{&plain, 5}, Case{&with_deletes, 9}}) {
    const SegmentReader reader = open(*c.segment);
    auto inverted = reader.inverted_index(s_.text);
    ASSERT_TRUE(inverted);
    auto total = estimate_total_num_tokens_in_single_segment(reader, s_.text,
                                                             (*inverted)->total_num_tokens());
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, c.expected);
  }
  // Without norms, deletes scale the exact total by the live share, truncated: 10 * 2 / 3.
  SchemaBuilder builder = Schema::builder();
  // The fields are added in the order of s_.schema, id before text, so that s_.text names the
  // right field in this index too.
  builder.add_text_field("id", *s_.schema.get_field_entry(s_.id).field_type().as_text());
  TextOptions no_norms;
  no_norms.indexing = TextFieldIndexing()
                          .set_index_option(IndexRecordOption::kWithFreqsAndPositions)
                          .set_fieldnorms(false);
  builder.add_text_field("text", no_norms);
  const Index without_norms = sibling(std::move(builder).build(), index_.settings());
  const Segment scaled = delete_docs(
      segment_of(without_norms, {{"n0", "a b c d e f g"}, {"n1", "x"}, {"n2", "y z"}}), {1});
  const SegmentReader scaled_reader = open(scaled);
  auto scaled_index = scaled_reader.inverted_index(s_.text);
  ASSERT_TRUE(scaled_index);
  // The stored total still includes the deleted document: 7 + 1 + 2. Deleting does not rewrite the
  // postings, which is why an estimate is needed.
  ASSERT_EQ((*scaled_index)->total_num_tokens(), 10u);
  auto estimate = estimate_total_num_tokens_in_single_segment(scaled_reader, s_.text, 10);
  ASSERT_TRUE(estimate);
  // The live documents really hold 9 tokens; without norms the share of documents is all there is
  // to go by.
  EXPECT_EQ(*estimate, 6u);

  const SegmentReader merged = open(merge_ok({plain, with_deletes}));
  auto inverted = merged.inverted_index(s_.text);
  ASSERT_TRUE(inverted);
  // 5 from the source without deletes plus 9 from the norms of the other.
  EXPECT_EQ((*inverted)->total_num_tokens(), 14u);
}

// With nothing to store, the column file must still be written and must carry the document count.
TEST_F(IndexMergerTest, ASchemaWithoutFastFieldsGivesAnEmptyColumnFile) {
  EXPECT_TRUE(extract_fast_field_required_columns(s_.schema).empty());
  const Segment merged = merge_ok({segment_of({{"a", "x"}}), segment_of({{"b", "y"}})});
  const SegmentReader reader = open(merged);
  // One document from each source; the count has to come from the merge order, as no column could
  // supply it.
  EXPECT_EQ(reader.fast_fields().columnar().num_docs(), 2u);
  auto fast = merged.open_read(SegmentComponent::kFastFields);
  ASSERT_TRUE(fast);
  // Pins the exact size of a column file without columns, so a change in its layout shows up here.
  EXPECT_EQ(fast->len(), 52u);
}

TEST_F(IndexMergerTest, SourcesThatDisagreeOnTermFrequenciesFailTheMerge) {
  // The same field written without frequencies by a handle whose schema says so.
  SchemaBuilder builder = Schema::builder();
  // The id field keeps the options of s_.schema, which leaves the text field as the one difference
  // between the two schemas.
  const TextOptions id_options = *s_.schema.get_field_entry(s_.id).field_type().as_text();
  builder.add_text_field("id", id_options);
  TextOptions text_options;
  // Documents only: postings written under this schema have no frequencies.
  text_options.indexing = TextFieldIndexing().set_index_option(IndexRecordOption::kBasic);
  builder.add_text_field("text", text_options);
  const Index basic = sibling(std::move(builder).build(), index_.settings());
  const Segment with_freqs = segment_of({{"a", "shared word"}});
  const Segment without = segment_of(basic, {{"b", "shared"}});
  // The word "shared" occurs in both segments, so both are kept for that term, one with
  // frequencies and one without. A word held by a single source would have nothing to disagree
  // with.
  auto merged = merge(index_, {with_freqs, without});
  ASSERT_FALSE(merged);
  const auto* corruption = merged.error().get_if<DataCorruption>();
  ASSERT_TRUE(corruption) << merged.error().display();
  EXPECT_EQ(corruption->comment, "Term freqs are inconsistent across segments");
  // The error is built from a comment alone, so it names no file.
  EXPECT_FALSE(corruption->filepath);
}

// The merged schema wants norms for the text field, and the second source has none to copy. The
// merge has to stop instead of writing a norm file with gaps.
TEST_F(IndexMergerTest, ASourceWithoutNormsForANormedFieldFailsTheMerge) {
  SchemaBuilder builder = Schema::builder();
  builder.add_text_field("id", *s_.schema.get_field_entry(s_.id).field_type().as_text());
  TextOptions text_options;
  // Frequencies and positions stay on, so the two sources differ in norms alone and the frequency
  // check cannot be what fails.
  text_options.indexing = TextFieldIndexing()
                              .set_index_option(IndexRecordOption::kWithFreqsAndPositions)
                              .set_fieldnorms(false);
  builder.add_text_field("text", text_options);
  const Index without_norms = sibling(std::move(builder).build(), index_.settings());
  auto merged = merge(index_, {segment_of({{"a", "x"}}), segment_of(without_norms, {{"b", "x"}})});
  ASSERT_FALSE(merged);
  // A schema error and not data corruption: the source is intact, but does not fit the schema of
  // the merge.
  EXPECT_EQ(merged.error().kind(), QuarnelError::Kind::kSchemaError) << merged.error().display();
}

TEST_F(IndexMergerTest, APostingPastItsSegmentIsDataCorruption) {
  // A meta that claims fewer documents than the postings name; the field keeps no norms, so
  // only the postings can tell.
  SchemaBuilder builder = Schema::builder();
  // The raw tokenizer keeps each value as one term, and the basic option leaves the postings with
  // document ids only.
  TextOptions options;
  options.indexing = TextFieldIndexing()
                         .set_tokenizer("raw")
                         .set_index_option(IndexRecordOption::kBasic)
                         .set_fieldnorms(false);
  const Field key = builder.add_text_field("key", options);
  const Index index = sibling(std::move(builder).build(), index_.settings());
  std::vector<CompactDoc> docs(3);
  // Three documents with the keys "a", "b" and "c", so each term has a single posting and "c"
  // points to document 2.
  for (std::size_t i = 0; i < docs.size(); ++i) {
    ASSERT_TRUE(docs[i].add_field_value(key, std::string(1, static_cast<char>('a' + i))));
  }
  const Segment written = segment_test::write_segment(index, docs);
  // Reuses the id and therefore the files of `written`, but claims two documents. The table for
  // this source then has entries 0 and 1, and the posting of "c" falls just past its end.
  const Segment shorter(index, index.inventory().track({written.id(), 2, std::nullopt}));
  auto merged = merge(index, {shorter});
  ASSERT_FALSE(merged);
  // Asks for the error kind; the bounds check in write_postings_for_field is what keeps document 2
  // from reading beyond the table.
  EXPECT_EQ(merged.error().kind(), QuarnelError::Kind::kDataCorruption) << merged.error().display();
}

// A broken dictionary looks like a short one to the merge loop, because the stream simply stops.
// The error is picked up from the merger's status after the loop.
TEST_F(IndexMergerTest, ASourceWhoseTermDictionaryBreaksOffFailsTheMerge) {
  // The "id" section opens the terms file with the FST of {"ab", "cb"}; byte 22 is a target
  // delta that, raised to 0x10, points into the header, so a walk ends early.
  VecWrite reference;
  // Builds a dictionary of the same two keys separately, to learn which bytes the segment's terms
  // file should begin with.
  auto builder = TermDictionaryBuilder::create(reference);
  ASSERT_TRUE(builder);
  for (const char* key : {"ab", "cb"}) {
    ASSERT_TRUE(builder->insert_key(key));
    ASSERT_TRUE(builder->insert_value(TermInfo{}));
  }
  ASSERT_TRUE(builder->finish());
  // 23 bytes, just enough to include byte 22, the one changed below.
  const Bytes fst_head(reference.bytes().begin(), reference.bytes().begin() + 23);

  // A sound source with keys on both sides of the damaged ones, so the merge has terms to go on
  // with after the other stream has stopped.
  const Segment sound = segment_of({{"aa", "x"}, {"zz", "y"}});
  const Segment damaged = segment_of({{"ab", "x"}, {"cb", "y"}});
  Bytes terms = read_component(damaged, SegmentComponent::kTerms);
  // Makes sure the file has the expected layout before it is patched; if the format changes, the
  // test fails here and not by damaging some other byte.
  ASSERT_TRUE(std::equal(fst_head.begin(), fst_head.end(), terms.begin()));
  terms[22] = 0x10;
  rewrite_component(damaged, SegmentComponent::kTerms, terms);

  auto merged = merge(index_, {sound, damaged});
  ASSERT_FALSE(merged);
  // Had the early end been taken for a normal one, the merge would have succeeded without the
  // remaining ids of the damaged source.
  EXPECT_EQ(merged.error().kind(), QuarnelError::Kind::kIoError) << merged.error().display();
}

// Adds control over block sizes, as the number of blocks decides whether a store may be stacked.
class MergedStoreTest : public IndexMergerTest {
 protected:
  // An index whose store blocks hold two documents of numbered_segment each.
  Index two_docs_per_block(Compressor compressor = Compressor::kLz4) {
    const Segment probe = numbered_segment(index_, 1);
    auto store = open(probe).get_store_reader(1);
    EXPECT_TRUE(store);
    // Measures one stored document, whose size all ids of the same length share. At 20 bytes the
    // block size becomes 2 * 28 - 1 = 55: one document counts 28 and leaves the block open, a
    // second brings it to 56 and fills it.
    const std::size_t doc_len = store->get_document_bytes(0)->len();
    IndexSettings settings = segment_test::inline_compression();
    settings.docstore_compression = compressor;
    // The writer counts 8 bytes per document against the block size.
    settings.docstore_blocksize = 2 * (doc_len + 8) - 1;
    return make_index(settings);
  }
};

// Tells the two paths apart by block counts, with sources of an odd number of documents so that
// the last block of each is half full.
TEST_F(MergedStoreTest, OnlyLargeSoundStoresWithTheSameCompressionAreStacked) {
  const Index index = two_docs_per_block();
  // 11 documents fill 6 blocks, the last with one document: stacking keeps that block, copying
  // fills it with the next source's first document.
  const Segment six = numbered_segment(index, 11, 'a');
  const Segment six_more = numbered_segment(index, 11, 'b');
  // Nine documents make four full blocks and a half one, one block short of the stacking
  // threshold.
  const Segment five = numbered_segment(index, 9, 'c');
  const Segment five_more = numbered_segment(index, 9, 'e');
  // The cases below rest on these counts, so a change in how blocks are filled stops the test
  // here.
  ASSERT_EQ(store_blocks(six), 6u);
  ASSERT_EQ(store_blocks(five), 5u);

  auto merged_of = [&](const std::vector<Segment>& sources) {
    auto merged = merge(index, sources);
    EXPECT_TRUE(merged) << merged.error().display();
    return std::move(*merged);
  };
  const Segment stacked = merged_of({six, six_more});
  // Six blocks from each source, both half-filled ones included; copying the 22 documents would
  // have given 11.
  EXPECT_EQ(store_blocks(stacked), 12u);
  // The 18 documents are packed again in pairs into 9 blocks, where stacking would have kept 10.
  EXPECT_EQ(store_blocks(merged_of({five, five_more})), 9u) << "five blocks are re-added";
  // The deleted document's source is copied; the first source is still stacked.
  EXPECT_EQ(store_blocks(merged_of({six, delete_docs(six_more, {4})})), 11u);

  // Written without compression, merged by an LZ4 writer: copied.
  IndexSettings plain = index.settings();
  plain.docstore_compression = Compressor::kNone;
  // Keeps the block size of `index`, so these sources have six blocks and compression is the
  // condition that fails.
  const Index uncompressed = sibling(s_.schema, plain);
  // All 22 documents are copied into full blocks of two; stacked sources would have kept 12.
  EXPECT_EQ(store_blocks(merged_of({numbered_segment(uncompressed, 11, 'f'),
                                    numbered_segment(uncompressed, 11, 'g')})),
            11u);

  // Stacking must also keep the order: the ids of the first source, then those of the second.
  std::vector<std::string> expected;
  for (char prefix : {'a', 'b'}) {
    for (int i = 0; i < 11; ++i) expected.push_back(fmt::format("{}{:03}", prefix, i));
  }
  EXPECT_EQ(stored_ids(stacked), expected);
}

// A store of the older version passes the other stacking conditions, but its dates are encoded
// differently. Copying decodes each document and writes it anew, which is what lets the instants
// survive.
TEST_F(MergedStoreTest, AVersionOneStoreIsCopiedWithItsDates) {
  SchemaBuilder builder = Schema::builder();
  DateOptions stored_date;
  stored_date.stored = true;
  const Field when = builder.add_field(FieldEntry("when", FieldType::date(stored_date)));
  IndexSettings small = segment_test::inline_compression();
  small.docstore_blocksize = 1;  // one block per document: stacking would be chosen
  const Index small_blocks = sibling(std::move(builder).build(), small);
  // With one document per block this gives twelve blocks, well above the threshold, so the version
  // alone stands in the way of stacking.
  std::vector<CompactDoc> docs(12);
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // The instants differ by one nanosecond each, so documents that changed places would be
    // noticed.
    ASSERT_TRUE(docs[i].add_field_value(
        when, OwnedValue::date(DateTime::from_timestamp_nanos(1'700'000'000'000'000 + i))));
  }
  const Segment source = segment_test::write_segment(small_blocks, docs);
  // Marked version 1: the stored nanoseconds now read as microseconds, a later instant.
  Bytes store = read_component(source, SegmentComponent::kStore);
  store[store.size() - 28] = 1;
  rewrite_component(source, SegmentComponent::kStore, store);
  auto source_store = open(source).get_store_reader(1);
  ASSERT_TRUE(source_store);
  // Confirms that the patched byte is the version and that the reader accepts the changed file.
  ASSERT_EQ(source_store->doc_store_version(), DocStoreVersion::kV1);

  auto merged = merge(small_blocks, {source});
  ASSERT_TRUE(merged) << merged.error().display();
  auto merged_store = open(*merged).get_store_reader(1);
  ASSERT_TRUE(merged_store);
  // The writer marks its output as version 2, so version 1 blocks taken over unchanged would be
  // read with the wrong date unit.
  EXPECT_EQ(merged_store->doc_store_version(), DocStoreVersion::kV2);
  for (DocId doc = 0; doc < docs.size(); ++doc) {
    auto before = source_store->get(doc);
    auto after = merged_store->get(doc);
    ASSERT_TRUE(before && after);
    // The expected value is what the marked source now reads as, not the instant originally added.
    EXPECT_EQ(after->get_first(when)->as_value().as_datetime(),
              before->get_first(when)->as_value().as_datetime())
        << doc;
  }
}

// Losing part of the skip index must not turn into a smaller merged store that looks complete.
TEST_F(MergedStoreTest, ADamagedSkipIndexFailsTheMerge) {
  const Index index = two_docs_per_block();
  // Sixty documents at two per block give 30 blocks, so the index being cut describes a store far
  // above the threshold.
  const Segment source = numbered_segment(index, 60);
  rewrite_component(source, SegmentComponent::kStore,
                    store_test::cut_bottom_layer(read_component(source, SegmentComponent::kStore)));
  // The second round adds a delete, which rules out stacking and sends the source through
  // copy_live_documents; the damage has to be reported there as well.
  for (const bool with_deletes : {false, true}) {
    SCOPED_TRACE(with_deletes);
    const Segment input = with_deletes ? delete_docs(source, {3}) : source;
    auto merged = merge(index, {input});
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind(), QuarnelError::Kind::kDataCorruption)
        << merged.error().display();
  }
}

}  // namespace
}  // namespace quarnel
