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
  // Commits and reloads the reader; returns at once when nothing is queued.
  [[nodiscard]] StoreResult<void> commit() override;
  bool has_uncommitted_changes() const override { return uncommitted_; }
  // A query blank after trimming white space gives [] whatever the limit; a parser error is
  // "Invalid query: {}" around the parser's text, which for a query made only of exclusions
  // is itself "Invalid query: Only excluding terms given". Hits whose stored id cannot be
  // read are left out.
  [[nodiscard]] StoreResult<std::vector<TextHit>> search(std::string_view query,
                                                         uint64_t limit) const override;

  // The worker count and per-worker budget the writer was started with.
  const quarnel::IndexWriterOptions& writer_options() const { return writer_.options(); }
  const quarnel::Index& index() const { return index_; }
  // For crash tests that start a merge of their own.
  const quarnel::IndexWriter& writer() const { return writer_; }

 private:
  EngineTextIndex(quarnel::Index index, quarnel::IndexWriter writer, quarnel::IndexReader reader,
                  quarnel::Field id_field, quarnel::Field text_field);

  [[nodiscard]] static StoreResult<std::unique_ptr<EngineTextIndex>> finish_open(
      quarnel::Index index, const TextSearchConfig& config,
      std::optional<std::size_t> parallelism);

  quarnel::Index index_;
  quarnel::IndexWriter writer_;
  quarnel::IndexReader reader_;
  quarnel::Field id_field_;
  quarnel::Field text_field_;
  // Built once: it shares the index's schema and analyzers, which never change.
  quarnel::QueryParser parser_;
  bool uncommitted_ = false;
};

// Whether nothing but Unicode white space is in `text` (invalid UTF-8 counts as content).
bool is_blank_query(std::string_view text);

}  // namespace vorbix::text
