// Tests of the provided doc set operations over a plain list of documents, and of the boxed and
// borrowed forms.
#include "quarnel/src/docset/doc_set.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace quarnel {
namespace {

// The documents of a vector, using only the provided operations.
class VecDocSet final : public DocSet {
 public:
  explicit VecDocSet(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  DocId advance() override {
    // The cursor stops at the size, so advancing a finished set keeps returning DOC_TERMINATED.
    if (cursor_ < docs_.size()) ++cursor_;
    return doc();
  }
  DocId doc() const override { return cursor_ < docs_.size() ? docs_[cursor_] : DOC_TERMINATED; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }

 private:
  std::vector<DocId> docs_;
  std::size_t cursor_ = 0;
};

std::vector<DocId> range(DocId from, DocId to) {
  // The range is half open: range(10, 75) gives 65 documents, 10 to 74. `to` must not be below
  // `from`, or the unsigned difference wraps.
  std::vector<DocId> docs(to - from);
  std::iota(docs.begin(), docs.end(), from);
  return docs;
}

TEST(DocSet, ProvidedOperationsFollowTheContract) {
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  VecDocSet empty({});
  EXPECT_EQ(empty.doc(), 2147483647u);
  EXPECT_EQ(empty.fill_buffer(buffer), 0u);
  EXPECT_EQ(empty.seek(5), DOC_TERMINATED);
  EXPECT_EQ(empty.count_including_deleted(), 0u);

  // Exactly one buffer: the end is met while storing the last slot, so 64 is returned from inside
  // the loop.
  VecDocSet sixty_four(range(0, 64));
  EXPECT_EQ(sixty_four.fill_buffer(buffer), 64u);
  EXPECT_EQ(buffer[63], 63u);
  EXPECT_EQ(sixty_four.doc(), DOC_TERMINATED);
  EXPECT_EQ(sixty_four.fill_buffer(buffer), 0u);

  VecDocSet sixty_five(range(10, 75));
  // One document more than the buffer holds: the loop runs out first, and the second call delivers
  // the remaining 74.
  EXPECT_EQ(sixty_five.fill_buffer(buffer), 64u);
  EXPECT_EQ(sixty_five.doc(), 74u) << "on the 65th document";
  EXPECT_EQ(sixty_five.fill_buffer(buffer), 1u);
  EXPECT_EQ(buffer[0], 74u);

  VecDocSet docs({3, 8, 20});
  EXPECT_EQ(docs.seek(3), 3u) << "the current document does not move";
  EXPECT_EQ(docs.seek(1), 3u);
  // Starting from 3, the seek passes 8 and stops at 20, the first document not below 9.
  EXPECT_EQ(docs.seek(9), 20u);
  EXPECT_EQ(docs.seek(21), DOC_TERMINATED);

  const std::uint32_t deleted[] = {8};
  const AliveBitSet alive = AliveBitSet::for_test_from_deleted_docs(deleted, 30);
  // Document 8 is deleted, so only 3 and 20 are counted.
  VecDocSet counted({3, 8, 20});
  EXPECT_EQ(counted.count(alive), 2u);
  EXPECT_EQ(counted.doc(), DOC_TERMINATED) << "counting consumes the set";
  VecDocSet all({3, 8, 20});
  // Moves to 8 first, so the count covers 8 and 20 but not 3.
  all.advance();
  EXPECT_EQ(all.count_including_deleted(), 2u) << "from the current document on";
}

TEST(DocSet, BoxedAndBorrowedFormsForward) {
  BoxedDocSet boxed(std::make_unique<VecDocSet>(std::vector<DocId>{1, 2, 9}));
  EXPECT_EQ(boxed.size_hint(), 3u);
  EXPECT_EQ(boxed.seek(5), 9u);
  VecDocSet inner({4, 6});
  // The borrowed form has no cursor of its own: advancing it moves `inner` too.
  DocSetRef borrowed(inner);
  EXPECT_EQ(borrowed.advance(), 6u);
  EXPECT_EQ(inner.doc(), 6u);
  EXPECT_EQ(borrowed.count_including_deleted(), 1u);
}

}  // namespace
}  // namespace quarnel
