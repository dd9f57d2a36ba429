// IndexWriter: the only way documents enter and leave an index. Adds are stamped and sent in
// batches (one document each from add_document, several from replace_documents) to the
// indexing workers over a bounded channel; deletes are stamped and queued; a commit ends the
// channel, joins the workers, starts fresh ones on a new channel and has the segment updater
// apply the deletes and publish "meta.json". The writer holds the directory's writer lock for
// its whole life. add_document, delete_term and delete_query may be called from several threads
// at once; prepare_commit, commit and destruction need the writer alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/index/index.h"
#include "quarnel/src/indexer/operation.h"
#include "quarnel/src/indexer/segment_updater.h"
#include "quarnel/src/indexer/stamper.h"
#include "quarnel/src/schema/document/compact_doc.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

class Query;
class PreparedCommit;

inline constexpr const char* kWriterKilledContext = "An index writer was killed.";
inline constexpr const char* kWorkerErrorText =
    "A worker thread encountered an error (io::Error most likely) or panicked.";
inline constexpr const char* kWriterKilledOnWorkerStartText =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error "
    "for instance.";
inline constexpr const char* kWorkerAbnormalEndText = "Any { .. }";

// Places where tests step into the writer's threads; each runs on the thread named. Set them
// while no worker is indexing (before an add, or after the workers were joined or have failed).
struct IndexWriterTestHooks {
  // On the adding thread, after the add's stamp and before its batch is sent.
  std::function<void(Opstamp)> after_add_stamped;
  // On a worker thread, before it indexes an operation; may throw, which ends the worker
  // abnormally.
  std::function<void(const AddOperation&)> before_index;
};

// One step of IndexWriter::replace_documents: the documents holding `term` go, then `document`
// is added.
struct DocumentReplacement {
  Term term;
  CompactDoc document;
};

// What replace_documents did: the first `sent` replacements reached the workers' channel;
// `error` tells why the rest did not.
struct ReplaceOutcome {
  std::size_t sent = 0;
  std::optional<QuarnelError> error;
};

class IndexWriter {
 public:
  // The most documents, and (past the first document) node bytes, of one batch that
  // replace_documents sends: a worker checks its memory budget between batches, so a batch
  // stays far below the margin it keeps.
  static constexpr std::size_t kReplaceBatchDocs = 128;
  static constexpr std::size_t kReplaceBatchBytes = 128 * 1024;

  // The lock is held already; the budget is checked, the updater and the workers started.
  // Any failure releases the lock.
  [[nodiscard]] static Result<IndexWriter> create(const Index& index,
                                                  const IndexWriterOptions& options,
                                                  DirectoryLock lock);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) = delete;
  // Kills the updater, ends the channel, joins every worker, then releases the lock. Whatever
  // was not committed is lost. Never throws.
  ~IndexWriter();

  // The add's opstamp; ErrorInThread once a worker of this channel failed (the stamp is used
  // all the same).
  [[nodiscard]] Result<Opstamp> add_document(CompactDoc document);
  // For each replacement in order, the delete of delete_term and then the add of add_document,
  // stamped as those two calls would stamp them, the adds sent to the workers in batches
  // instead of one by one. Sending ends at the first batch that cannot be sent (ErrorInThread,
  // as add_document's): its deletes and stamps stay used, later replacements are not stamped.
  [[nodiscard]] ReplaceOutcome replace_documents(std::vector<DocumentReplacement> replacements);
  // Queues a delete of the documents holding the term. A term of a field that is not indexed
  // deletes nothing, and still gets an opstamp.
  Opstamp delete_term(const Term& term);
  // The query's compile error, or the delete's opstamp.
  [[nodiscard]] Result<Opstamp> delete_query(const Query& query);

  // Joins every worker of the current channel (their documents are then in segments) and
  // starts as many fresh ones on a new channel. The first worker failure is returned, after
  // the replacements started.
  [[nodiscard]] Result<PreparedCommit> prepare_commit();
  [[nodiscard]] Result<Opstamp> commit();

  const IndexWriterOptions& options() const;
  const Index& index() const;
  const SegmentUpdater& segment_updater() const;
  Opstamp committed_opstamp() const;
  void set_test_hooks(IndexWriterTestHooks hooks);

  struct State;

 private:
  friend class PreparedCommit;
  explicit IndexWriter(std::unique_ptr<State> state);
  [[nodiscard]] Result<void> add_indexing_worker();
  [[nodiscard]] Result<void> start_workers();

  std::unique_ptr<State> state_;
};

class PreparedCommit {
 public:
  Opstamp opstamp() const { return opstamp_; }
  // Has the updater apply the deletes up to the opstamp and publish the commit; waits.
  [[nodiscard]] Result<Opstamp> commit() &&;

 private:
  friend class IndexWriter;
  PreparedCommit(IndexWriter* writer, Opstamp opstamp) : writer_(writer), opstamp_(opstamp) {}

  IndexWriter* writer_;
  std::optional<std::string> payload_;
  Opstamp opstamp_;
};

}  // namespace quarnel
