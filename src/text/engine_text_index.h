// EngineTextIndex: the store's text index backed by one text engine index with the fixed
// two-field schema ("id" raw and stored, "text" analysed with positions), in a folder or in
// memory. Holds the index's writer (and so its writer lock) and a reader for its whole life;
// dropping it commits nothing, joins the writer's workers and releases the lock.
// Not thread-safe: every call runs under the store lock (commit under the exclusive one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/src/index/index.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/query/query_parser.h"
#include "quarnel/src/reader/index_reader.h"
#include "quarnel/src/schema/schema.h"
#include "src/util/fs.h"
#include "src/vector/store/text_index.h"

namespace vorbix::text {

class EngineTextIndex final : public TextIndex {
 public:
  // "id" (field 0) and "text" (field 1).
  static quarnel::Schema create_schema();

  // Opens the index in `dir`, or creates one there (with the folder and its missing parents,
  // each parent synced). `parallelism` stands in for the processor count when given.
  [[nodiscard]] static StoreResult<std::unique_ptr<EngineTextIndex>> open_with_config(
      const std::string& dir, const TextSearchConfig& config,
      const std::shared_ptr<util::FileSystem>& fs,
      std::optional<std::size_t> parallelism = std::nullopt);
  // A new index in memory; nothing touches the disk.
  [[nodiscard]] static StoreResult<std::unique_ptr<EngineTextIndex>> open_in_memory_with_config(
      const TextSearchConfig& config, std::optional<std::size_t> parallelism = std::nullopt);

  EngineTextIndex(const EngineTextIndex&) = delete;
  EngineTextIndex& operator=(const EngineTextIndex&) = delete;
  ~EngineTextIndex() override = default;

  // Queues the document; blocks while the writer's channel is full.
  [[nodiscard]] StoreResult<void> index_document(std::string_view id,
                                                 std::string_view text) override;
  // A deletion that cannot be compiled consumes an opstamp and queues nothing.
  void delete_document(std::string_view id) override;
  // The deletions and documents stamped in order, the documents sent in batches; blocks while
  // the writer's channel is full.
  [[nodiscard]] TextQueueOutcome replace_documents(
      std::span<const TextDocument> documents) override;
  // Commits and reloads the reader; returns at once when nothing is queued. Refused while
  // changes may have been lost (lost_changes): the engine's writer drops the documents of a
  // worker that failed, so a later commit would succeed without them.
  [[nodiscard]] StoreResult<void> commit() override;
  // A commit whose reader could not be reloaded counts as uncommitted until the reload
  // succeeds: searches would not see it.
  bool has_uncommitted_changes() const override { return uncommitted_ || stale_reader_; }
  bool lost_changes() const override { return lost_.has_value(); }
  // Drops the writer (and whatever it queued), then starts a new one on the last commit; a
  // writer that cannot be started leaves the index without one, still refusing every change.
  [[nodiscard]] StoreResult<void> restart() override;
  // A query blank after trimming white space gives [] whatever the limit; a parser error is
  // "Invalid query: {}" around the parser's text, which for a query made only of exclusions
  // is itself "Invalid query: Only excluding terms given". A hit whose stored document cannot
  // be read fails the search; one whose document holds no id string fails it too. Each id
  // comes back once, at its best hit: an id has one document, but an index damaged in a way
  // no checksum covers (its "meta.json") could bring a replaced one back beside it.
  [[nodiscard]] StoreResult<std::vector<TextHit>> search(std::string_view query,
                                                         uint64_t limit) const override;

  // The worker count and per-worker budget the writer was started with.
  const quarnel::IndexWriterOptions& writer_options() const { return writer_->options(); }
  const quarnel::Index& index() const { return index_; }
  // For crash tests that start a merge of their own.
  const quarnel::IndexWriter& writer() const { return *writer_; }

 private:
  EngineTextIndex(quarnel::Index index, quarnel::IndexWriter writer, quarnel::IndexReader reader,
                  quarnel::Field id_field, quarnel::Field text_field, uint64_t writer_budget,
                  std::optional<std::size_t> parallelism, std::string folder);

  // `folder` is the index's folder, empty in memory: the errors about its files name it.
  [[nodiscard]] static StoreResult<std::unique_ptr<EngineTextIndex>> finish_open(
      quarnel::Index index, const TextSearchConfig& config,
      std::optional<std::size_t> parallelism, std::string folder);
  static quarnel::Result<quarnel::IndexWriter> make_writer(
      const quarnel::Index& index, uint64_t budget, std::optional<std::size_t> parallelism);
  // Marks the changes since the last commit as possibly lost, keeping the first cause.
  void note_lost(const StoreError& cause);
  // Reloads the reader when the last commit is not in it yet.
  [[nodiscard]] StoreResult<void> reload();
  StoreError lost_error() const;
  // A stored document of a hit that could not be read, naming its document store file.
  StoreError store_read_error(const quarnel::Searcher& searcher, quarnel::DocAddress address,
                              const quarnel::QuarnelError& error) const;

  quarnel::Index index_;
  // Absent only after a restart that could not start a new writer.
  std::optional<quarnel::IndexWriter> writer_;
  quarnel::IndexReader reader_;
  quarnel::Field id_field_;
  quarnel::Field text_field_;
  // Built once: it shares the index's schema and analyzers, which never change.
  quarnel::QueryParser parser_;
  bool uncommitted_ = false;
  bool stale_reader_ = false;
  // What made the changes since the last commit possibly lost, until a restart.
  std::optional<std::string> lost_;
  uint64_t writer_budget_;
  std::optional<std::size_t> parallelism_;
  std::string folder_;  // empty in memory
};

// Whether nothing but Unicode white space is in `text` (invalid UTF-8 counts as content).
bool is_blank_query(std::string_view text);

}  // namespace vorbix::text
