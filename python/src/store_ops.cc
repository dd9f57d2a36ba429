// Store operations of the Python interface; see store_ops.h. The ones whose
// store or persistence function has not landed yet return their
// "not available" error and change nothing.
#include "python/src/store_ops.h"

#include <utility>

#include "src/vorb/store/persistence.h"

namespace vorbix::py {

StoreResult<VectorStore> open_store(const std::string& path) { return ::vorbix::open_store(path); }

StoreResult<VectorStore> open_store_with_dimensions(const std::string& path, uint64_t dimensions) {
  return ::vorbix::open_store_with_dimensions(path, dimensions);
}

StoreResult<VectorStore> open_store_with_options(const std::string& path,
                                                 const VectorStoreOptions& options) {
  return ::vorbix::open_store_with_options(path, options);
}

StoreResult<VectorStore> multi_vector_store(uint64_t, const MultiVectorConfig&) {
  return store_error(kMultiVectorUnavailable);
}

StoreResult<void> persist_store(VectorStore& store, const std::string& path) {
  auto persisted = ::vorbix::persist_store(std::move(store), path);
  if (!persisted) return std::unexpected(std::move(persisted).error());
  store = std::move(*persisted);
  return {};
}

StoreResult<void> flush_store(VectorStore& store) { return ::vorbix::flush_store(store); }

StoreResult<uint64_t> compact_store(VectorStore& store) {
  if (store.records.deleted_count() == 0) return 0;
  return store_error(kCompactionUnavailable);
}

StoreResult<uint64_t> optimize_store(VectorStore& store) {
  if (store.records.deleted_count() > 0) VX_RETURN_IF_ERROR(py::compact_store(store));
  if (store.segments == nullptr) return 0;
  if (auto flushed = store.segments->flush(); !flushed) {
    return store_error(flushed.error().to_string());
  }
  auto merged = store.segments->merge_all_frozen();
  if (!merged) return store_error(merged.error().to_string());
  return merged->has_value() ? (*merged)->vectors_merged : 0;
}

StoreResult<uint64_t> merge_store_from(VectorStore&, const VectorStore&, std::string_view) {
  return store_error(kMergeUnavailable);
}

StoreResult<void> store_multi_vector(VectorStore&, std::string_view,
                                     std::span<const std::vector<float>>, util::Json) {
  return store_error(kMultiVectorUnavailable);
}

StoreResult<void> enable_text_search(VectorStore& store, std::optional<uint64_t>) {
  if (store.text_index != nullptr) return {};
  return store_error(kTextUnavailable);
}

StoreResult<uint32_t> set_with_text(VectorStore& store, std::string_view, std::span<const float>,
                                    std::string_view, util::Json) {
  if (store.text_index == nullptr) {
    return store_error("Text search not enabled. Call enable_text_search() first.");
  }
  return store_error(kTextUnavailable);
}

StoreResult<std::vector<SearchResult>> query_multi_vector(const VectorStore&,
                                                          std::span<const std::vector<float>>,
                                                          uint64_t, const SearchOptions&) {
  return store_error(kMultiVectorUnavailable);
}

}  // namespace vorbix::py
