// IndexWriterStatus: an atomic flag read without a lock, the receiving end behind a shared mutex.
#include "quarnel/src/indexer/index_writer_status.h"

#include <mutex>
#include <utility>

namespace quarnel {

IndexWriterStatus::IndexWriterStatus(OperationReceiver receiver)
    : inner_(std::make_shared<Inner>()) {
  inner_->receive_channel.emplace(std::move(receiver));
}

bool IndexWriterStatus::is_alive() const { return inner_->is_alive.load(); }

std::optional<OperationReceiver> IndexWriterStatus::operation_receiver() const {
  std::shared_lock lock(inner_->mu);
  return inner_->receive_channel;
}

IndexWriterBomb IndexWriterStatus::create_bomb() const { return IndexWriterBomb(inner_); }

void IndexWriterStatus::Inner::kill() {
  is_alive.store(false);
  std::optional<OperationReceiver> dropped;  // released outside the lock
  std::unique_lock lock(mu);
  dropped.swap(receive_channel);
}

}  // namespace quarnel
