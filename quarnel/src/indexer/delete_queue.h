// DeleteQueue and DeleteCursor: every delete of an index writer, kept in push order for as long
// as a cursor may still need it. Pushes collect in a pending list; a cursor that has read every
// sealed block seals the pending list into a new immutable block and moves on to it. Blocks are
// shared: the queue holds its newest block weakly, a block its successor strongly, a cursor its
// block strongly, so a block goes away once no cursor stands on it or before it.
// Thread-safety: the queue is shared and locked (a block's `next` lock, then the queue's, never
// the reverse); sealed blocks are immutable; a cursor belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <memory>

#include "quarnel/src/indexer/operation.h"

namespace quarnel {

class DeleteCursor;

class DeleteQueue {
 public:
  DeleteQueue();

  void push(DeleteOperation operation);
  // Stamps the delete and queues it under one hold of the queue's lock, so that queue order is
  // opstamp order even with several deleting threads: a cursor stops at the first delete above
  // its target and must not miss a lower one queued behind it.
  Opstamp push_stamped(const Stamper& stamper, std::shared_ptr<const Weight> target);

  // A cursor after every sealed delete; the pending ones lie ahead of it.
  DeleteCursor cursor() const;

  struct Inner;
  struct Block;

 private:
  friend struct Block;
  explicit DeleteQueue(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Block> last_block() const;
  // Seals the pending deletes into a new block; none when nothing is pending.
  std::shared_ptr<Block> flush() const;

  std::shared_ptr<Inner> inner_;
};

class DeleteCursor {
 public:
  // The delete at the cursor, or none at the end of the queue (for now).
  const DeleteOperation* get();
  // One delete forward when there is one; true when it moved.
  bool advance();
  // Advances over every delete below `target`.
  void skip_to(Opstamp target);
  bool is_behind_opstamp(Opstamp target);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<DeleteQueue::Block> block, std::size_t pos)
      : block_(std::move(block)), pos_(pos) {}
  // True when a delete is available at the cursor, moving to the next block when this one
  // is consumed.
  bool load_block_if_required();

  std::shared_ptr<DeleteQueue::Block> block_;
  std::size_t pos_ = 0;
};

}  // namespace quarnel
