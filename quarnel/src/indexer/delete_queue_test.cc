// Delete queue: what cursors see of pending and sealed deletes, skipping, and freeing blocks.
#include "quarnel/src/indexer/delete_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quarnel {
namespace {

// A delete whose weight is never called; `owner` tells when the queue let the operation go.
DeleteOperation op(Opstamp opstamp, const std::shared_ptr<int>& owner = nullptr) {
  return DeleteOperation{opstamp, std::shared_ptr<const Weight>(owner, nullptr)};
}

std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> seen;
  while (const DeleteOperation* operation = cursor.get()) {
    seen.push_back(operation->opstamp);
    cursor.advance();
  }
  return seen;
}

TEST(DeleteQueueTest, CursorSeesPendingDeletesButNotSealedOnes) {
  DeleteQueue queue;
  queue.push(op(1));
  queue.push(op(2));
  DeleteCursor first = queue.cursor();
  DeleteCursor twin = first;
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{1, 2}));
  // The first cursor sealed them; its copy still stands before them and sees the same block.
  EXPECT_EQ(drain(twin), (std::vector<Opstamp>{1, 2}));
  DeleteCursor late = queue.cursor();
  EXPECT_EQ(late.get(), nullptr);
  queue.push(op(3));
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{3}));
  EXPECT_EQ(drain(first), (std::vector<Opstamp>{3}));
  EXPECT_FALSE(first.advance());
}

TEST(DeleteQueueTest, SkipToStopsOnTheFirstDeleteNotBelowTheTarget) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  for (Opstamp opstamp : {2, 4, 5, 9}) queue.push(op(opstamp));
  EXPECT_TRUE(cursor.is_behind_opstamp(5));
  cursor.skip_to(5);
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 5u);
  EXPECT_FALSE(cursor.is_behind_opstamp(5));
  cursor.skip_to(100);
  EXPECT_EQ(cursor.get(), nullptr);
}

TEST(DeleteQueueTest, PushStampedTakesTheNextOpstampInQueueOrder) {
  DeleteQueue queue;
  Stamper stamper(7);
  DeleteCursor cursor = queue.cursor();
  EXPECT_EQ(queue.push_stamped(stamper, nullptr), 7u);
  EXPECT_EQ(queue.push_stamped(stamper, nullptr), 8u);
  EXPECT_EQ(stamper.stamp(), 9u);
  EXPECT_EQ(drain(cursor), (std::vector<Opstamp>{7, 8}));
}

TEST(DeleteQueueTest, BlocksAreFreedOnceEveryCursorHasLeftThem) {
  DeleteQueue queue;
  DeleteCursor slow = queue.cursor();
  DeleteCursor fast = slow;
  auto owner = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = owner;
  queue.push(op(1, owner));
  owner.reset();
  queue.push(op(2));
  EXPECT_EQ(drain(fast).size(), 2u);
  queue.push(op(3));
  EXPECT_EQ(drain(fast).size(), 1u);  // fast now stands on the block of 3
  EXPECT_FALSE(watched.expired());    // slow still stands before the block of 1
  EXPECT_EQ(drain(slow), (std::vector<Opstamp>{1, 2, 3}));
  EXPECT_TRUE(watched.expired());
}

TEST(DeleteQueueTest, AChainOfManyBlocksIsReleasedWithoutDeepRecursion) {
  DeleteQueue queue;
  auto slow = std::make_unique<DeleteCursor>(queue.cursor());
  DeleteCursor fast = *slow;
  auto owner = std::make_shared<int>(0);
  const std::weak_ptr<int> watched = owner;
  queue.push(op(0, owner));
  owner.reset();
  for (Opstamp opstamp = 1; opstamp < 200'000; ++opstamp) {
    queue.push(op(opstamp));
    ASSERT_NE(fast.get(), nullptr);  // seals a block of one delete
    fast.advance();
  }
  slow.reset();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace quarnel
