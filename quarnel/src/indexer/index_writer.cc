// IndexWriter: the stamper, the delete queue, the operation channel with its status, the worker
// threads with their result slots, and the updater; creation in the order lock, checks, updater,
// one garbage collection, workers.
#include "quarnel/src/indexer/index_writer.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quarnel/common/thread_registry.h"
#include "quarnel/src/index/writer_sizing.h"
#include "quarnel/src/indexer/index_writer_status.h"
#include "quarnel/src/indexer/indexing_worker.h"
#include "quarnel/src/query/enable_scoring.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/query/term_query.h"

namespace quarnel {

namespace {

// A worker thread and where its result lands; an empty slot after the join is an abnormal end.
struct WorkerHandle {
  std::thread thread;
  std::shared_ptr<std::optional<Result<void>>> result;
};

// A join that cannot happen (the system refused it) leaves the thread detached rather than
// ending the process from a destructor.
void join_quietly(std::thread& thread) noexcept {
  if (!thread.joinable()) return;
  try {
    thread.join();
  } catch (...) {
    try {
      thread.detach();
    } catch (...) {
    }
  }
}

QuarnelError writer_killed_error() {
  return QuarnelError::error_in_thread(
      fmt::format("{}. {}", kWriterKilledContext, kWorkerErrorText));
}

}  // namespace

struct IndexWriter::State {
  std::optional<DirectoryLock> directory_lock;
  Index index;
  IndexWriterOptions options;
  std::vector<WorkerHandle> workers;
  IndexWriterStatus status;
  OperationSender sender;
  SegmentUpdater segment_updater;
  std::size_t worker_id = 0;
  DeleteQueue delete_queue;
  Stamper stamper;
  Opstamp committed_opstamp = 0;
  std::shared_ptr<IndexWriterTestHooks> hooks = std::make_shared<IndexWriterTestHooks>();
};

IndexWriter::IndexWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;

Result<IndexWriter> IndexWriter::create(const Index& index, const IndexWriterOptions& options,
                                        DirectoryLock lock) {
  // Every early return drops `lock`, which releases it.
  VX_RETURN_IF_ERROR(check_arena_budget(options.memory_budget_per_thread));
  auto [sender, receiver] = vorbix::util::make_channel<OperationBatch>(kOperationChannelCapacity);
  DeleteQueue delete_queue;
  VX_ASSIGN_OR_RETURN(IndexMeta meta, index.load_metas());
  Stamper stamper(meta.opstamp);
  VX_ASSIGN_OR_RETURN(SegmentUpdater updater,
                      SegmentUpdater::create(index, stamper, delete_queue.cursor()));
  auto state = std::unique_ptr<State>(new State{
      .directory_lock = std::move(lock),
      .index = index,
      .options = options,
      .workers = {},
      .status = IndexWriterStatus(std::move(receiver)),
      .sender = std::move(sender),
      .segment_updater = std::move(updater),
      .worker_id = 0,
      .delete_queue = std::move(delete_queue),
      .stamper = stamper,
      .committed_opstamp = meta.opstamp,
  });
  IndexWriter writer(std::move(state));
  // Files a crash or a failed commit left behind go before the first segment is written: a
  // stale ".del" could otherwise block a name the next commit reuses.
  (void)writer.state_->segment_updater.garbage_collect_files();
  VX_RETURN_IF_ERROR(writer.start_workers());
  return writer;
}

IndexWriter::~IndexWriter() {
  if (!state_) return;
  state_->segment_updater.kill();
  // The workers' channel ends once they have drained it.
  state_->sender = vorbix::util::make_channel<OperationBatch>(1).first;
  for (WorkerHandle& worker : state_->workers) join_quietly(worker.thread);
  // Merges already running finish before the lock goes: a merge thread left writing after the
  // writer is gone outlives the folder's owner and, at process exit, the statics it uses.
  state_->segment_updater.wait_until_idle();
  state_->directory_lock.reset();
}

Result<void> IndexWriter::start_workers() {
  for (std::size_t i = 0; i < state_->options.num_worker_threads; ++i) {
    VX_RETURN_IF_ERROR(add_indexing_worker());
  }
  return {};
}

Result<void> IndexWriter::add_indexing_worker() {
  std::optional<OperationReceiver> receiver = state_->status.operation_receiver();
  if (!receiver)
    return std::unexpected(QuarnelError::error_in_thread(kWriterKilledOnWorkerStartText));
  IndexingWorker worker{
      .receiver = std::move(*receiver),
      .delete_cursor = state_->delete_queue.cursor(),
      .bomb = state_->status.create_bomb(),
      .mem_budget = state_->options.memory_budget_per_thread,
      .index = state_->index,
      .segment_updater = state_->segment_updater,
      .hooks = state_->hooks,
  };
  auto result = std::make_shared<std::optional<Result<void>>>();
  EngineThreadListing listing(fmt::format("thrd-quarnel-index{}", state_->worker_id));
  try {
    std::thread thread(
        [worker = std::move(worker), result, listing = std::move(listing)]() mutable {
          try {
            const EngineThreadName named(std::move(listing));
            *result = worker.run();
          } catch (...) {
            // An abnormal end: the slot stays empty and the bomb, still armed, kills the status.
          }
        });
    state_->workers.push_back(WorkerHandle{std::move(thread), std::move(result)});
  } catch (const std::system_error& error) {
    // The worker's state, bomb included, was destroyed unrun: the status is killed.
    return std::unexpected(QuarnelError::from(io::Error::other(error.what())));
  }
  ++state_->worker_id;
  return {};
}

Result<Opstamp> IndexWriter::add_document(CompactDoc document) {
  const Opstamp opstamp = state_->stamper.stamp();
  if (state_->hooks->after_add_stamped) state_->hooks->after_add_stamped(opstamp);
  OperationBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(document)});
  if (!state_->status.is_alive() || !state_->sender.send(std::move(batch))) {
    return std::unexpected(writer_killed_error());
  }
  return opstamp;
}

ReplaceOutcome IndexWriter::replace_documents(std::vector<DocumentReplacement> replacements) {
  ReplaceOutcome outcome;
  std::size_t next = 0;
  while (next < replacements.size()) {
    OperationBatch batch;
    std::size_t bytes = 0;
    while (next < replacements.size() && batch.size() < kReplaceBatchDocs &&
           (batch.empty() || bytes < kReplaceBatchBytes)) {
      DocumentReplacement& replacement = replacements[next++];
      (void)delete_term(replacement.term);
      const Opstamp opstamp = state_->stamper.stamp();
      if (state_->hooks->after_add_stamped) state_->hooks->after_add_stamped(opstamp);
      bytes += replacement.document.node_data().size();
      batch.push_back(AddOperation{opstamp, std::move(replacement.document)});
    }
    const std::size_t count = batch.size();
    if (!state_->status.is_alive() || !state_->sender.send(std::move(batch))) {
      outcome.error = writer_killed_error();
      return outcome;
    }
    outcome.sent += count;
  }
  return outcome;
}

Result<Opstamp> IndexWriter::delete_query(const Query& query) {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<Weight> weight,
                      query.weight(EnableScoring::disabled_from_schema(state_->index.schema())));
  return state_->delete_queue.push_stamped(state_->stamper, std::move(weight));
}

Opstamp IndexWriter::delete_term(const Term& term) {
  const TermQuery query(term, IndexRecordOption::kBasic);
  if (auto opstamp = delete_query(query)) return *opstamp;
  return state_->stamper.stamp();
}

Result<PreparedCommit> IndexWriter::prepare_commit() {
  auto [sender, receiver] = vorbix::util::make_channel<OperationBatch>(kOperationChannelCapacity);
  state_->sender = std::move(sender);
  state_->status = IndexWriterStatus(std::move(receiver));
  // Every former worker is joined and every replacement started, whatever failed, so that no
  // thread outlives the writer's knowledge of it and later adds always find workers.
  std::optional<QuarnelError> first_error;
  std::vector<WorkerHandle> former = std::exchange(state_->workers, {});
  for (WorkerHandle& worker : former) {
    join_quietly(worker.thread);
    if (first_error) continue;
    if (!worker.result->has_value()) {
      first_error = QuarnelError::error_in_thread(kWorkerAbnormalEndText);
    } else if (!**worker.result) {
      first_error = (*worker.result)->error();
    }
  }
  for (std::size_t i = 0; i < state_->options.num_worker_threads; ++i) {
    if (auto added = add_indexing_worker(); !added && !first_error) first_error = added.error();
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return PreparedCommit(this, state_->stamper.stamp());
}

Result<Opstamp> IndexWriter::commit() {
  VX_ASSIGN_OR_RETURN(PreparedCommit prepared, prepare_commit());
  return std::move(prepared).commit();
}

Result<Opstamp> PreparedCommit::commit() && {
  return writer_->state_->segment_updater.schedule_commit(opstamp_, std::move(payload_)).wait();
}

const IndexWriterOptions& IndexWriter::options() const { return state_->options; }
const Index& IndexWriter::index() const { return state_->index; }
const SegmentUpdater& IndexWriter::segment_updater() const { return state_->segment_updater; }
Opstamp IndexWriter::committed_opstamp() const { return state_->committed_opstamp; }
void IndexWriter::set_test_hooks(IndexWriterTestHooks hooks) { *state_->hooks = std::move(hooks); }

// Writer creation: lock first, then the checks, so that a refused budget still proves the lock
// was free; every failure after the lock releases it.
Result<IndexWriter> Index::writer(std::uint64_t memory_budget_in_bytes) const {
  VX_ASSIGN_OR_RETURN(const std::size_t parallelism, available_parallelism());
  return writer_for_parallelism(memory_budget_in_bytes, parallelism);
}

Result<IndexWriter> Index::writer_for_parallelism(std::uint64_t memory_budget_in_bytes,
                                                  std::size_t parallelism) const {
  const IndexingThreadPlan plan = plan_indexing_threads(memory_budget_in_bytes, parallelism);
  return writer_with_num_threads(plan.num_threads, memory_budget_in_bytes);
}

Result<IndexWriter> Index::writer_with_num_threads(
    std::size_t num_threads, std::uint64_t overall_memory_budget_in_bytes) const {
  const std::size_t threads = std::max<std::size_t>(num_threads, 1);
  return writer_with_options(IndexWriterOptions{
      .memory_budget_per_thread = overall_memory_budget_in_bytes / threads,
      .num_worker_threads = threads,
      .num_merge_threads = kNumMergeThreads,
  });
}

Result<IndexWriter> Index::writer_with_options(const IndexWriterOptions& options) const {
  VX_ASSIGN_OR_RETURN(DirectoryLock lock, acquire_index_writer_lock(directory()));
  return IndexWriter::create(*this, options, std::move(lock));
}

}  // namespace quarnel
