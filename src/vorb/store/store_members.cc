// The store's persistence members, kept here beside the storage file so that the store core
// holds no file code; each forwards to persistence.h.
#include "src/vorb/store/persistence.h"

namespace vorbix {

StoreResult<VectorStore> VectorStore::open(std::string_view path) { return open_store(path); }

StoreResult<VectorStore> VectorStore::open_with_options(std::string_view path,
                                                        const VectorStoreOptions& options) {
  return open_store_with_options(path, options);
}

StoreResult<VectorStore> VectorStore::open_with_dimensions(std::string_view path,
                                                           uint64_t dimensions) {
  return open_store_with_dimensions(path, dimensions);
}

StoreResult<VectorStore> VectorStore::persist(VectorStore store, std::string_view path) {
  return persist_store(std::move(store), path);
}

StoreResult<void> VectorStore::flush() { return flush_store(*this); }

StoreResult<void> VectorStore::flush_internal(bool skip_segments) {
  return flush_store_internal(*this, skip_segments);
}

}  // namespace vorbix
