// The graph build that a vector search may owe before it searches; see store_access.h.
#include "python/src/store_access.h"

namespace vorbix::py {

bool ensure_index(const SharedStore& inner, IndexTest test) {
  if (test == IndexTest::kSharedFirst) {
    const std::optional<bool> due = with_store<kRead>(
        inner, [](const VectorStore& store) { return store.needs_index_rebuild(); });
    if (!due) return false;
    if (!*due) return true;
  }
  return with_store<kWrite>(inner, [](VectorStore& store) { return store.ensure_index_ready(); })
      .has_value();
}

}  // namespace vorbix::py
