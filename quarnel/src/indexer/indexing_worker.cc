// Indexing workers: one segment writer at a time, fed batch by batch.
#include "quarnel/src/indexer/indexing_worker.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/delete_application.h"
#include "quarnel/src/indexer/segment_writer.h"
#include "quarnel/src/reader/segment_reader.h"

namespace quarnel {

// Turns a channel of add batches into finished segments, one after another. IndexingWorker::run
// peeks through BatchIterator, and a waiting batch starts index_documents, which drains batches
// into one writer, finalizes it, computes the alive set with apply_deletes and passes the result
// to the updater. A peeked batch stays buffered in the iterator, so the next segment begins with
// it.
const OperationBatch* BatchIterator::peek() {
  while (!peeked_) {
    std::optional<OperationBatch> batch = receiver_.recv();
    if (!batch) return nullptr;
    // An empty batch leaves the buffer unset and the loop receives again, so run starts no segment
    // without a batch to put in it.
    if (!batch->empty()) peeked_ = std::move(batch);
  }
  return &*peeked_;
}

std::optional<OperationBatch> BatchIterator::next() {
  if (!peek()) return std::nullopt;
  // A plain move would leave the optional engaged with a moved-from batch, which the next peek
  // would hand out again.
  return std::exchange(peeked_, std::nullopt);
}

Result<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                            std::span<const Opstamp> doc_opstamps) {
  if (cursor.get() == nullptr || doc_opstamps.empty()) return std::nullopt;
  const Opstamp target = std::ranges::max(doc_opstamps);
  VX_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(segment));
  BitSet alive = BitSet::with_max_value_and_full(reader.max_doc());
  VX_ASSIGN_OR_RETURN(
      const bool changed,
      compute_deleted_bitset(alive, reader, cursor, DocToOpstampMapping(doc_opstamps), target));
  if (!changed || alive.len() == reader.max_doc()) return std::nullopt;
  return alive;
}

namespace {

// Builds, finishes and hands over one segment.
Result<void> index_documents(IndexingWorker& worker, BatchIterator& batches) {
  const Segment segment = worker.index.new_segment();
  VX_ASSIGN_OR_RETURN(SegmentWriter writer, SegmentWriter::for_segment(worker.mem_budget, segment));
  // The subtraction is unsigned and would wrap for a budget below the margin, so the limit becomes
  // 0 there and a segment ends after one batch. A budget of 15,000,000 gives 14,000,000.
  const std::uint64_t limit =
      worker.mem_budget > kSegmentMemoryMargin ? worker.mem_budget - kSegmentMemoryMargin : 0;
  while (std::optional<OperationBatch> batch = batches.next()) {
    for (const AddOperation& operation : *batch) {
      if (worker.hooks && worker.hooks->before_index) worker.hooks->before_index(operation);
      VX_RETURN_IF_ERROR(writer.add_document(operation.opstamp, operation.document));
    }
    if (writer.mem_usage() >= limit) break;
  }
  // The writer is going away: its documents are dropped.
  if (!worker.segment_updater.is_alive()) return {};
  // finalize consumes the writer, so the count is read first.
  const std::uint32_t max_doc = writer.max_doc();
  VX_ASSIGN_OR_RETURN(std::vector<Opstamp> doc_opstamps, std::move(writer).finalize());
  const Segment finished = segment.with_max_doc(max_doc);
  // Only deletes older than every document of this segment are behind it.
  DeleteCursor cursor = worker.delete_cursor;
  if (!doc_opstamps.empty()) cursor.skip_to(std::ranges::min(doc_opstamps));
  VX_ASSIGN_OR_RETURN(std::optional<BitSet> alive, apply_deletes(finished, cursor, doc_opstamps));
  const SegmentMeta meta = finished.meta();
  meta.untrack_temp_docstore();
  return worker.segment_updater.schedule_add_segment(SegmentEntry(meta, cursor, std::move(alive)))
      .wait();
}

}  // namespace

Result<void> IndexingWorker::run() {
  BatchIterator batches(receiver);
  while (batches.peek() != nullptr) {
    VX_RETURN_IF_ERROR(index_documents(*this, batches));
  }
  // Reached only when the channel has ended; a failed segment returns earlier with the bomb still
  // armed.
  bomb.defuse();
  return {};
}

}  // namespace quarnel
