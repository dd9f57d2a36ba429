// IndexWriterStatus: whether the workers of the writer's current operation channel are all
// sound, and that channel's receiving end for new workers. IndexWriterBomb: a worker's hold on
// it, which kills the status when the worker ends in error (the bomb is then dropped armed).
// A new status goes with every new channel. Thread-safe; a bomb belongs to its worker.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "quarnel/src/indexer/operation.h"
#include "src/util/channel.h"

namespace quarnel {

using OperationReceiver = vorbix::util::Receiver<OperationBatch>;
using OperationSender = vorbix::util::Sender<OperationBatch>;

class IndexWriterBomb;

class IndexWriterStatus {
 public:
  explicit IndexWriterStatus(OperationReceiver receiver);

  bool is_alive() const;
  // A further receiving end of the channel, or none once killed.
  std::optional<OperationReceiver> operation_receiver() const;
  IndexWriterBomb create_bomb() const;

  struct Inner {
    std::atomic<bool> is_alive{true};
    mutable std::shared_mutex mu;
    std::optional<OperationReceiver> receive_channel;  // guarded by mu
    // Refuses further adds and gives up this status's receiving end.
    void kill();
  };

 private:
  std::shared_ptr<Inner> inner_;
};

class IndexWriterBomb {
 public:
  explicit IndexWriterBomb(std::shared_ptr<IndexWriterStatus::Inner> inner)
      : inner_(std::move(inner)) {}
  IndexWriterBomb(IndexWriterBomb&&) noexcept = default;
  IndexWriterBomb& operator=(IndexWriterBomb&&) = delete;
  IndexWriterBomb(const IndexWriterBomb&) = delete;
  ~IndexWriterBomb() {
    if (inner_) inner_->kill();
  }
  // The worker ended normally.
  void defuse() { inner_.reset(); }

 private:
  std::shared_ptr<IndexWriterStatus::Inner> inner_;
};

}  // namespace quarnel
