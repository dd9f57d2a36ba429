// Indexing workers: the body of a "thrd-quarnel-index{n}" thread. A worker reads batches from
// its operation channel into a segment writer until the segment reaches its memory share (less
// 1,000,000 bytes) or the channel ends, writes the segment, applies the deletes queued meanwhile
// and hands the segment to the updater, waiting until it is registered. Everything here runs on
// the worker's own thread; what it shares (channel, delete queue, updater) is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "quarnel/common/bit_set.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/indexer/delete_queue.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/index_writer_status.h"
#include "quarnel/src/indexer/segment_updater.h"

namespace quarnel {

class Segment;

inline constexpr std::uint64_t kSegmentMemoryMargin = 1'000'000;

// The batches of one channel in order, empty ones skipped, with a look at the next one.
class BatchIterator {
 public:
  explicit BatchIterator(OperationReceiver receiver) : receiver_(std::move(receiver)) {}
  // The next batch without taking it; none once the channel is empty and has no sender.
  const OperationBatch* peek();
  std::optional<OperationBatch> next();

 private:
  OperationReceiver receiver_;
  std::optional<OperationBatch> peeked_;
};

struct IndexingWorker {
  OperationReceiver receiver;
  // Stands after the deletes sealed before the worker started; never moves, since a document
  // stamped before a later delete can still arrive after it (several adding threads).
  DeleteCursor delete_cursor;
  IndexWriterBomb bomb;
  std::uint64_t mem_budget = 0;
  Index index;
  SegmentUpdater segment_updater;
  std::shared_ptr<const IndexWriterTestHooks> hooks;

  // Until the channel ends (the bomb defused) or a segment fails.
  [[nodiscard]] Result<void> run();
};

// The alive set of a finished segment after the deletes ahead of `cursor` up to its newest
// document; none when nothing was deleted (the segment is opened only when a delete waits).
[[nodiscard]] Result<std::optional<BitSet>> apply_deletes(const Segment& segment,
                                                          DeleteCursor& cursor,
                                                          std::span<const Opstamp> doc_opstamps);

}  // namespace quarnel
