/*
 * Drives BitSetDocSet through its DocSet interface, alone and wrapped in ConstScorer, and compares
 * each step with documents worked out by hand. Two helpers carry the flow: one builds a set from a
 * list of members, the other walks a set from its current document to the end. The sets are
 * stateful, so checks inside a test depend on the calls before them, and a fresh set is built
 * wherever a case has to start from the first member.
 */
#include "quarnel/src/query/bitset_doc_set.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "quarnel/src/query/const_scorer.h"

namespace quarnel {
namespace {

BitSetDocSet doc_set(std::uint32_t max_value, std::initializer_list<std::uint32_t> docs) {
  BitSet bits = BitSet::with_max_value(max_value);
  for (std::uint32_t d : docs) bits.insert(d);
  return BitSetDocSet(std::move(bits));
}

// Starts from doc() rather than advance(), since a new set already stands on its first member. It
// leaves the set exhausted, which the caller's next advance() relies on.
std::vector<DocId> drain(DocSet& docs) {
  std::vector<DocId> out;
  for (DocId d = docs.doc(); d != DOC_TERMINATED; d = docs.advance()) out.push_back(d);
  return out;
}

TEST(BitSetDocSet, WalksMembersAcrossWords) {
  struct Case {
    std::uint32_t max_value;
    std::vector<std::uint32_t> docs;
  };
  // Members lie on both sides of multiples of 64, and the step from 63 to 320 crosses a long empty
  // stretch. The last two cases have no members, one of them with no room for any.
  const std::vector<Case> cases = {
      {400, {0, 63, 320}},
      {1000, {64, 127, 128, 999}},
      {64, {63}},
      {1, {0}},
      {200, {}},
      {0, {}},
  };
  for (const Case& c : cases) {
    BitSet bits = BitSet::with_max_value(c.max_value);
    for (std::uint32_t d : c.docs) bits.insert(d);
    BitSetDocSet docs(std::move(bits));
    EXPECT_EQ(docs.size_hint(), c.docs.size()) << c.max_value;
    EXPECT_EQ(drain(docs), std::vector<DocId>(c.docs.begin(), c.docs.end())) << c.max_value;
    EXPECT_EQ(docs.advance(), DOC_TERMINATED);
    EXPECT_EQ(docs.size_hint(), c.docs.size()) << "the hint stays at the built count";
  }
}

TEST(BitSetDocSet, EmptySetsAreExhaustedAtOnce) {
  for (std::uint32_t max_value : {0u, 1u, 130u}) {
    BitSetDocSet docs = doc_set(max_value, {});
    EXPECT_EQ(docs.doc(), DOC_TERMINATED);
    EXPECT_EQ(docs.seek(0), DOC_TERMINATED);
    EXPECT_EQ(docs.count_including_deleted(), 0u);
    EXPECT_EQ(docs.size_hint(), 0u);
  }
}

TEST(BitSetDocSet, Seeks) {
  {
    // From document 3, next documents 10 and 70: a seek into a later word jumps to it.
    BitSetDocSet docs = doc_set(200, {3, 10, 70});
    EXPECT_EQ(docs.doc(), 3u);
    EXPECT_EQ(docs.seek(64), 70u);
  }
  {
    BitSetDocSet docs = doc_set(200, {3, 10, 70});
    EXPECT_EQ(docs.seek(5), 10u);
    EXPECT_EQ(docs.seek(2), 10u) << "a target behind the set does not move it";
    EXPECT_EQ(docs.seek(10), 10u);
    EXPECT_EQ(docs.seek(71), DOC_TERMINATED);
  }
  {
    // The bits below the target inside its word are skipped; an empty tail moves on.
    BitSetDocSet docs = doc_set(300, {1, 65, 66, 200});
    EXPECT_EQ(docs.seek(66), 66u);
    EXPECT_EQ(docs.advance(), 200u);
  }
  {
    BitSetDocSet docs = doc_set(300, {1, 65, 200});
    EXPECT_EQ(docs.seek(66), 200u);
  }
  {
    // At or beyond max_value the set ends, and stays ended.
    BitSetDocSet docs = doc_set(100, {3, 99});
    EXPECT_EQ(docs.seek(100), DOC_TERMINATED);
    EXPECT_EQ(docs.advance(), DOC_TERMINATED);
    // 99 is a member, yet seeking back to it does not revive an ended set.
    EXPECT_EQ(docs.seek(99), DOC_TERMINATED);
  }
  {
    BitSetDocSet docs = doc_set(100, {3, 99});
    EXPECT_EQ(docs.seek(DOC_TERMINATED), DOC_TERMINATED);
    EXPECT_EQ(docs.doc(), DOC_TERMINATED);
  }
}

TEST(BitSetDocSet, BuffersAndCounts) {
  BitSet bits = BitSet::with_max_value(1000);
  for (std::uint32_t d = 0; d < 1000; d += 10) bits.insert(d);
  BitSetDocSet docs(std::move(bits));
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  // The set holds 100 members, 0 to 990. The buffer takes the first 64, ending at 63 * 10 = 630,
  // and leaves the set on 640. The count then covers the current document and those after it: 100
  // - 64 = 36.
  ASSERT_EQ(docs.fill_buffer(buffer), 64u);
  EXPECT_EQ(buffer[63], 630u);
  EXPECT_EQ(docs.doc(), 640u);
  EXPECT_EQ(docs.count_including_deleted(), 36u);
}

TEST(ConstScorer, ScoresEveryDocumentTheSame) {
  ConstScorer<BitSetDocSet> scorer(doc_set(200, {4, 150}), 2.5f);
  EXPECT_EQ(scorer.size_hint(), 2u);
  std::vector<float> scores;
  for (DocId d = scorer.doc(); d != DOC_TERMINATED; d = scorer.advance()) scores.push_back(scorer.score());
  EXPECT_EQ(scores, (std::vector<float>{2.5f, 2.5f}));
  // The first scorer is exhausted by the loop, so seeking needs a new one.
  ConstScorer<BitSetDocSet> seeking(doc_set(200, {4, 150}), 2.5f);
  EXPECT_EQ(seeking.seek(5), 150u);
  EXPECT_EQ(seeking.score(), 2.5f);
  EXPECT_EQ(seeking.count_including_deleted(), 1u);
}

}  // namespace
}  // namespace quarnel
