// Test support for the vector store's tests: a store's parts to change, a store of given
// dimensions with default options,
// sparse vectors from pairs, and the ids of search results. Test-only; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/vector/store/store_parts.h"
#include "src/vector/store/store_search.h"

namespace vorbix {

// The parts of a store, to change in a test: a fault or a state that no write road makes.
struct StoreTestAccess {
  static StoreParts& parts(VectorStore& store) { return *store.parts_; }
};

}  // namespace vorbix

namespace vorbix::store_testing {

inline StoreParts& test_parts(VectorStore& store) { return StoreTestAccess::parts(store); }

// Throws (through value()) on pairs the sparse vector refuses: the tests pass valid ones.
inline SparseVector sv(std::vector<std::pair<uint32_t, float>> pairs) {
  return SparseVector::from_pairs(pairs).value();
}

inline std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> ids;
  for (const SearchResult& r : results) ids.push_back(r.id);
  return ids;
}

inline VectorStore store_with_dims(uint64_t dims) {
  VectorStoreOptions options;
  options.dimensions = dims;
  return VectorStoreOptions::build(options).value();
}

}  // namespace vorbix::store_testing
