// The store's handle on its full-text index, as far as the store itself uses
// it (deleting a record's text), and the factory that makes an in-memory one.
// The text search bridge installs the real factory; until then building a
// store with a text configuration fails. The handle is used under the store
// lock; the factory may be installed and called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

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

class TextIndex {
 public:
  using Factory =
      std::function<StoreResult<std::unique_ptr<TextIndex>>(const TextSearchConfig& config)>;

  virtual ~TextIndex() = default;

  // Queues the deletion of every text document of the record id (effective
  // at the next commit).
  virtual void delete_document(std::string_view id) = 0;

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
