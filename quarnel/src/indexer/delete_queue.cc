// DeleteQueue: a pending list under a shared mutex, and a chain of sealed blocks whose `next`
// is either the queue (not sealed yet) or the successor.
#include "quarnel/src/indexer/delete_queue.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quarnel {

struct DeleteQueue::Inner {
  mutable std::shared_mutex mu;
  std::vector<DeleteOperation> writer;  // pending, in push order; guarded by mu
  std::weak_ptr<Block> last_block;      // guarded by mu
};

struct DeleteQueue::Block {
  Block(std::vector<DeleteOperation> ops, DeleteQueue queue)
      : operations(std::move(ops)), next(std::move(queue)) {}
  // A long chain left by a slow cursor is released in a loop, not by recursion: each block
  // whose only owner is this loop gives up its successor before it goes.
  ~Block() {
    std::shared_ptr<Block> successor;
    {
      std::unique_lock lock(next_mu);
      if (auto* closed = std::get_if<std::shared_ptr<Block>>(&next)) successor = std::move(*closed);
    }
    while (successor) {
      std::shared_ptr<Block> after = take_successor_if_sole_owner(successor);
      successor = std::move(after);
    }
  }
  // Checked under the block's lock: a block that has a successor is no longer the queue's
  // newest, so no one can reach it but its owners, and a sole owner stays the sole owner.
  static std::shared_ptr<Block> take_successor_if_sole_owner(const std::shared_ptr<Block>& block) {
    std::unique_lock lock(block->next_mu);
    auto* closed = std::get_if<std::shared_ptr<Block>>(&block->next);
    if (closed == nullptr || block.use_count() != 1) return nullptr;
    return std::move(*closed);
  }

  // The successor, sealing the queue's pending deletes when there is none yet; none when
  // nothing is pending.
  std::shared_ptr<Block> next_block() {
    {
      std::shared_lock lock(next_mu);
      if (auto* closed = std::get_if<std::shared_ptr<Block>>(&next)) return *closed;
    }
    std::unique_lock lock(next_mu);
    if (auto* closed = std::get_if<std::shared_ptr<Block>>(&next)) return *closed;
    std::shared_ptr<Block> sealed = std::get<DeleteQueue>(next).flush();
    if (!sealed) return nullptr;
    next = sealed;
    return sealed;
  }

  const std::vector<DeleteOperation> operations;
  std::shared_mutex next_mu;
  std::variant<DeleteQueue, std::shared_ptr<Block>> next;  // guarded by next_mu
};

DeleteQueue::DeleteQueue() : inner_(std::make_shared<Inner>()) {}

void DeleteQueue::push(DeleteOperation operation) {
  std::unique_lock lock(inner_->mu);
  inner_->writer.push_back(std::move(operation));
}

Opstamp DeleteQueue::push_stamped(const Stamper& stamper, std::shared_ptr<const Weight> target) {
  std::unique_lock lock(inner_->mu);
  const Opstamp opstamp = stamper.stamp();
  inner_->writer.push_back(DeleteOperation{opstamp, std::move(target)});
  return opstamp;
}

std::shared_ptr<DeleteQueue::Block> DeleteQueue::last_block() const {
  {
    std::shared_lock lock(inner_->mu);
    if (auto block = inner_->last_block.lock()) return block;
  }
  std::unique_lock lock(inner_->mu);
  if (auto block = inner_->last_block.lock()) return block;
  auto block = std::make_shared<Block>(std::vector<DeleteOperation>{}, *this);
  inner_->last_block = block;
  return block;
}

std::shared_ptr<DeleteQueue::Block> DeleteQueue::flush() const {
  std::unique_lock lock(inner_->mu);
  if (inner_->writer.empty()) return nullptr;
  auto block = std::make_shared<Block>(std::exchange(inner_->writer, {}), *this);
  inner_->last_block = block;
  return block;
}

DeleteCursor DeleteQueue::cursor() const {
  std::shared_ptr<Block> block = last_block();
  const std::size_t end = block->operations.size();
  return DeleteCursor(std::move(block), end);
}

bool DeleteCursor::load_block_if_required() {
  if (pos_ < block_->operations.size()) return true;
  std::shared_ptr<DeleteQueue::Block> successor = block_->next_block();
  if (!successor) return false;
  block_ = std::move(successor);
  pos_ = 0;
  // A sealed block is never empty, but the first one a queue makes is.
  return pos_ < block_->operations.size() || load_block_if_required();
}

const DeleteOperation* DeleteCursor::get() {
  if (!load_block_if_required()) return nullptr;
  return &block_->operations[pos_];
}

bool DeleteCursor::advance() {
  if (!load_block_if_required()) return false;
  ++pos_;
  return true;
}

bool DeleteCursor::is_behind_opstamp(Opstamp target) {
  const DeleteOperation* operation = get();
  return operation != nullptr && operation->opstamp < target;
}

void DeleteCursor::skip_to(Opstamp target) {
  while (is_behind_opstamp(target)) advance();
}

}  // namespace quarnel
