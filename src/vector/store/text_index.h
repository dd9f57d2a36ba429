// The store's handle on its full-text index (adding and deleting a record's text, committing,
// searching, opening one in a directory) and the factories. The text search bridge installs
// the real factories; until then building a store with a text configuration fails. The handle is used under the store
// lock; the factory may be installed and called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/fs.h"
#include "src/vector/store/store_error.h"

namespace vorbix {

struct TextSearchConfig {
  // The text writer's memory budget in megabytes of 1,000,000 bytes.
  uint64_t writer_buffer_mb = 50;

  // Saturates rather than wraps.
  uint64_t writer_budget_bytes() const {
    constexpr uint64_t kMb = 1'000'000;
    return writer_buffer_mb > UINT64_MAX / kMb ? UINT64_MAX : writer_buffer_mb * kMb;
  }

  friend bool operator==(const TextSearchConfig&, const TextSearchConfig&) = default;
};

// One text search hit: a record id and its BM25 score.
struct TextHit {
  std::string id;
  float score = 0.0f;

  friend bool operator==(const TextHit&, const TextHit&) = default;
};

// One record's text for TextIndex::replace_documents; views, alive for the call.
struct TextDocument {
  std::string_view id;
  std::string_view text;
};

// What replace_documents queued: the first `queued` documents, and `error` for the next one.
struct TextQueueOutcome {
  std::size_t queued = 0;
  std::optional<StoreError> error;
};

class TextIndex {
 public:
  using Factory =
      std::function<StoreResult<std::unique_ptr<TextIndex>>(const TextSearchConfig& config)>;
  // Opens or creates the index in a directory with a writer budget in megabytes, every file
  // operation through `fs`.
  using DirectoryFactory = std::function<StoreResult<std::unique_ptr<TextIndex>>(
      const std::string& dir, uint64_t writer_buffer_mb,
      const std::shared_ptr<util::FileSystem>& fs)>;

  virtual ~TextIndex() = default;

  // Queues one text document for the record id (searchable after the next commit).
  [[nodiscard]] virtual StoreResult<void> index_document(std::string_view id,
                                                         std::string_view text) {
    return {};
  }

  // Queues the deletion of every text document of the record id (effective
  // at the next commit).
  virtual void delete_document(std::string_view id) = 0;

  // For each document in order, delete_document of its id and then index_document: the
  // replacement of the id's text, so that an id repeated keeps its last text. Stops at the first
  // document that cannot be queued (its deletion stays queued). This default queues them one
  // by one; an index may hand them to its workers in batches.
  [[nodiscard]] virtual TextQueueOutcome replace_documents(
      std::span<const TextDocument> documents);

  // Makes every addition and deletion since the last commit one committed state and reloads
  // the reader; the error carries the engine error's display text.
  [[nodiscard]] virtual StoreResult<void> commit() { return {}; }
  // Whether anything was added or deleted since the last commit (a flush of an otherwise
  // unchanged store may skip its commit only when this is false).
  virtual bool has_uncommitted_changes() const { return false; }
  // Whether a failed write or commit may have dropped changes queued since the last commit.
  // Until restart(), commit refuses: committing what is left would give the dropped ones up.
  virtual bool lost_changes() const { return false; }
  // Drops whatever was queued since the last commit and starts writing anew over that commit;
  // the caller then queues every change since that commit again.
  [[nodiscard]] virtual StoreResult<void> restart() { return {}; }
  // The best `limit` hits of a query string as of the last commit, best first.
  [[nodiscard]] virtual StoreResult<std::vector<TextHit>> search(std::string_view query,
                                                                 uint64_t limit) const {
    return std::vector<TextHit>{};
  }

  // The index in `dir` (created with its parents when missing, opened when it holds one), its
  // writer lock held for the handle's life, made by the installed directory factory; without
  // one, "Text search is not available in this build", so that a store whose text index
  // cannot be served fails to open instead of silently losing it.
  [[nodiscard]] static StoreResult<std::unique_ptr<TextIndex>> open_with_config(
      const std::string& dir, uint64_t writer_buffer_mb,
      const std::shared_ptr<util::FileSystem>& fs = util::default_file_system_ptr());
  // Installs the factory behind open_with_config (an empty one restores the default) and
  // returns the one it replaces.
  static DirectoryFactory set_directory_factory(DirectoryFactory factory);

  // A text index in memory with the config's writer budget, made by the
  // installed factory; without one, "Text search is not available in this
  // build".
  [[nodiscard]] static StoreResult<std::unique_ptr<TextIndex>> open_in_memory_with_config(
      const TextSearchConfig& config);

  // Installs the factory behind open_in_memory_with_config (an empty one
  // restores the default) and returns the one it replaces.
  static Factory set_in_memory_factory(Factory factory);
};

}  // namespace vorbix
