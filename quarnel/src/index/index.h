// Index: the engine's handle on one text index (its managed directory, schema, settings, search
// executor, the two analyzer registries and the segment meta inventory), and IndexBuilder,
// which creates a new index in a folder, in memory or on any directory. Copies of an Index are
// cheap handles on the same index: they share the directory state, the schema, the executor,
// the registries and the inventory, and copy the settings. Safe to copy to and use from any
// thread.
//
// The writer-creation members are defined with the index writer, and reader_builder with the
// readers, so that this folder depends on neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/directory/directory.h"
#include "quarnel/src/directory/managed_directory.h"
#include "quarnel/src/index/index_meta.h"
#include "quarnel/src/index/segment_meta.h"
#include "quarnel/src/schema/schema.h"
#include "quarnel/src/tokenizer/tokenizer_manager.h"

namespace quarnel {

class Executor;
class IndexReaderBuilder;
class IndexWriter;
class Segment;

inline constexpr const char* kNoSchemaPassedText = "no schema passed";

// What an index writer is started with.
struct IndexWriterOptions {
  std::uint64_t memory_budget_per_thread = 0;
  std::size_t num_worker_threads = 0;
  std::size_t num_merge_threads = 0;

  friend bool operator==(const IndexWriterOptions&, const IndexWriterOptions&) = default;
};

class Index {
 public:
  // A new index in the folder `path` (which must exist and hold no "meta.json"): OpenDirectoryError
  // when the folder cannot be opened, IndexAlreadyExists when it holds an index.
  [[nodiscard]] static Result<Index> create_in_dir(const std::string& path, Schema schema);
  // A new index in memory. Cannot fail (a failure is an InvariantViolation).
  static Index create_in_ram(Schema schema);
  // Whether `directory` holds "meta.json"; a failing check is OpenReadError.
  [[nodiscard]] static Result<bool> exists(const Directory& directory);
  // Opens the index of `directory`: the managed directory's and load_metas' errors.
  [[nodiscard]] static Result<Index> open(std::unique_ptr<Directory> directory);
  // open on the folder `path`; a folder that cannot be opened is OpenDirectoryError.
  [[nodiscard]] static Result<Index> open_in_dir(const std::string& path);
  // The index of these metas on `directory`, with the single-thread executor and two default
  // registries.
  static Index open_from_metas(ManagedDirectory directory, const IndexMeta& metas,
                               SegmentMetaInventory inventory);

  const ManagedDirectory& directory() const { return directory_; }
  const Schema& schema() const { return schema_; }
  const IndexSettings& settings() const { return settings_; }
  const TokenizerManager& tokenizers() const { return tokenizers_; }
  const TokenizerManager& fast_field_tokenizers() const { return fast_field_tokenizers_; }
  const SegmentMetaInventory& inventory() const { return inventory_; }
  void set_tokenizers(TokenizerManager tokenizers) { tokenizers_ = std::move(tokenizers); }
  void set_fast_field_tokenizers(TokenizerManager tokenizers) {
    fast_field_tokenizers_ = std::move(tokenizers);
  }
  // The search executor; null is the single-thread executor (what every index starts with).
  const std::shared_ptr<const Executor>& executor() const { return executor_; }
  void set_executor(std::shared_ptr<const Executor> executor) { executor_ = std::move(executor); }

  // Every segment meta of this index some handle still holds, committed or not.
  std::vector<SegmentMeta> list_all_segment_metas() const { return inventory_.all(); }
  // "meta.json", its segments registered in this index's inventory.
  [[nodiscard]] Result<IndexMeta> load_metas() const {
    return quarnel::load_metas(directory_, inventory_);
  }
  // The segments of a fresh load_metas, in file order.
  [[nodiscard]] Result<std::vector<SegmentMeta>> searchable_segment_metas() const;
  [[nodiscard]] Result<std::vector<Segment>> searchable_segments() const;
  Segment segment(SegmentMeta meta) const;
  // A segment with a fresh random id and max_doc 0, registered in the inventory.
  Segment new_segment() const;

  // Defined with the readers (quarnel/src/reader).
  IndexReaderBuilder reader_builder() const;

  // Defined with the index writer (quarnel/src/indexer). `writer` asks the system how many
  // threads may run in parallel; `writer_for_parallelism` takes that number instead.
  [[nodiscard]] Result<IndexWriter> writer(std::uint64_t memory_budget_in_bytes) const;
  [[nodiscard]] Result<IndexWriter> writer_for_parallelism(std::uint64_t memory_budget_in_bytes,
                                                           std::size_t parallelism) const;
  [[nodiscard]] Result<IndexWriter> writer_with_num_threads(
      std::size_t num_threads, std::uint64_t overall_memory_budget_in_bytes) const;
  [[nodiscard]] Result<IndexWriter> writer_with_options(const IndexWriterOptions& options) const;

 private:
  Index(ManagedDirectory directory, Schema schema, IndexSettings settings,
        SegmentMetaInventory inventory);

  ManagedDirectory directory_;
  Schema schema_;
  IndexSettings settings_;
  std::shared_ptr<const Executor> executor_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
  SegmentMetaInventory inventory_;
};

class IndexBuilder {
 public:
  // No schema, the default settings and two default registries.
  IndexBuilder();

  IndexBuilder& schema(Schema schema) {
    schema_ = std::move(schema);
    return *this;
  }
  IndexBuilder& settings(IndexSettings settings) {
    index_settings_ = settings;
    return *this;
  }
  IndexBuilder& tokenizers(TokenizerManager tokenizers) {
    tokenizer_manager_ = std::move(tokenizers);
    return *this;
  }
  IndexBuilder& fast_field_tokenizers(TokenizerManager tokenizers) {
    fast_field_tokenizer_manager_ = std::move(tokenizers);
    return *this;
  }

  // InvalidArgument "no schema passed" without a schema.
  [[nodiscard]] Result<void> validate() const;
  // IndexBuilderMissingArgument "schema" without one.
  [[nodiscard]] Result<Schema> get_expect_schema() const;

  // Writes the first "meta.json" on `directory` and opens the index there.
  [[nodiscard]] Result<Index> create(std::unique_ptr<Directory> directory) const;
  [[nodiscard]] Result<Index> create_in_dir(const std::string& path) const;
  [[nodiscard]] Result<Index> create_in_ram() const;

 private:
  std::optional<Schema> schema_;
  IndexSettings index_settings_;
  TokenizerManager tokenizer_manager_;
  TokenizerManager fast_field_tokenizer_manager_;
};

}  // namespace quarnel
