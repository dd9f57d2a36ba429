// The store operations the Python interface calls beyond the core store
// (opening and flushing a store on disk, multi-vector records and queries,
// text records, compaction, store merges), one function each. Where the store
// or persistence layer does not offer an operation yet, its function returns a
// store error saying so, and the interface raises it like any store error.
// Callers hold the store lock the operation needs; nothing here touches Python.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/json.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/store/vector_store.h"

namespace vorbix::py {

inline constexpr char kPersistenceUnavailable[] = "Persistence is not available in this build";
inline constexpr char kMultiVectorUnavailable[] =
    "Multi-vector stores are not available in this build";
inline constexpr char kCompactionUnavailable[] = "Compaction is not available in this build";
inline constexpr char kMergeUnavailable[] = "Store merge is not available in this build";

// ---- opening (no lock: the store is not shared yet) ----

// The store on `path`; a new, empty one when its storage file does not exist.
[[nodiscard]] StoreResult<VectorStore> open_store(const std::string& path);
// As open_store; a store whose dimension count is still 0 takes `dimensions`.
[[nodiscard]] StoreResult<VectorStore> open_store_with_dimensions(const std::string& path,
                                                                  uint64_t dimensions);
// A new store on `path` from the options, or the existing one with only the
// options that may change at run time applied.
[[nodiscard]] StoreResult<VectorStore> open_store_with_options(const std::string& path,
                                                               const VectorStoreOptions& options);
// An empty in-memory multi-vector store for tokens of `token_dimensions`.
[[nodiscard]] StoreResult<VectorStore> multi_vector_store(uint64_t token_dimensions,
                                                          const MultiVectorConfig& config);
// Creates the storage file family on `path` for an in-memory store.
[[nodiscard]] StoreResult<void> persist_store(VectorStore& store, const std::string& path);

// ---- whole-store operations (exclusive lock) ----

// Writes everything to the store's files; a store in memory has nothing to
// write.
[[nodiscard]] StoreResult<void> flush_store(VectorStore& store);
// Removes the tombstoned records; returns how many.
[[nodiscard]] StoreResult<uint64_t> compact_store(VectorStore& store);
// Compacts when there are tombstones, then merges every frozen segment into
// one; returns the number of vectors merged (0 when no merge happened).
[[nodiscard]] StoreResult<uint64_t> optimize_store(VectorStore& store);
// Copies the live records of `other` (shared lock) whose prefixed ids are not
// live in `store`; returns how many.
[[nodiscard]] StoreResult<uint64_t> merge_store_from(VectorStore& store, const VectorStore& other,
                                                     std::string_view key_prefix);

// ---- records (exclusive lock) ----

// One record of a multi-vector store from its token vectors.
[[nodiscard]] StoreResult<void> store_multi_vector(VectorStore& store, std::string_view id,
                                                   std::span<const std::vector<float>> tokens,
                                                   util::Json metadata);
// Turns text search on (nothing when it is on); the writer budget in MB, or
// the store's configuration, or 50.
[[nodiscard]] StoreResult<void> enable_text_search(VectorStore& store,
                                                   std::optional<uint64_t> writer_buffer_mb);
// One record with its text indexed (replacing the id's earlier text).
[[nodiscard]] StoreResult<uint32_t> set_with_text(VectorStore& store, std::string_view id,
                                                  std::span<const float> vector,
                                                  std::string_view text, util::Json metadata);
// A list of records, each with its text or without, stored as set_with_text and set one by one
// would store them (the first refused item's error returned, the items before it stored).
[[nodiscard]] StoreResult<void> set_list_with_text(VectorStore& store,
                                                   std::vector<ListItem> items);

// ---- queries (shared lock) ----

// A multi-vector query: token vectors, reranked by MaxSim as the options say.
[[nodiscard]] StoreResult<std::vector<SearchResult>> query_multi_vector(
    const VectorStore& store, std::span<const std::vector<float>> tokens, uint64_t k,
    const SearchOptions& options);

}  // namespace vorbix::py
