// Persistence of a vector store on a path: opening the file family (records snapshot or
// storage file, log replay, index restore), the option entry points, flush, the checkpoints
// and `persist`. Each call needs the store exclusively (the owner's write lock); an open runs
// before the store is shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/fs.h"
#include "src/vector/store/vector_store.h"

namespace vorbix {

// Where a store's files live. Tests hand in a fault-injecting file system.
struct PersistEnv {
  std::shared_ptr<util::FileSystem> fs = util::default_file_system_ptr();
};

// The text index directory of a store on `path`: P/"text_index", or D/"text_index" for a path
// D.vorb that names the storage file itself.
std::string text_index_dir_for(std::string_view path);

// Every file and directory of the store family on `path` (storage file, log and meta file,
// vector file, records snapshot, switch marker, their temporaries, P.segments); the text
// index lives inside P.
std::vector<std::string> store_family_paths(std::string_view path);

// Opens the store on `path`, creating an empty family when the storage file does not exist.
// "db" and "db.vorb" name one store: its files are those of the spelling whose family is on
// disk (vorb::resolve_family_path), the given one for a new store; files of both families, or
// a path ending in '/', refuse the open before anything is written.
// Fails with the storage file's I/O text, "Vector dimension mismatch: expected {}, got {}",
// "Vector file {} is missing or truncated", "Failed to insert WAL delta vector: {}",
// "Segment build failed: {}", the text engine's message, "d_proj ({}) cannot exceed token_dim
// ({})", "Failed to deserialize SparseIndex: {}" or "Failed to deserialize EdgeStore: {}".
// A failed open releases everything it built, the storage file's lock included.
[[nodiscard]] StoreResult<VectorStore> open_store(std::string_view path,
                                                  const PersistEnv& env = {});
// A new store from the options when the storage file does not exist (any leftover log is
// replayed into it); otherwise the existing store with the run-time options (ef_search,
// rescore, oversample, max_memory_bytes) applied and the dimensions set when it has none.
// "dimensions overflow u32" for dimensions beyond 32 bits.
[[nodiscard]] StoreResult<VectorStore> open_store_with_options(std::string_view path,
                                                               const VectorStoreOptions& options,
                                                               const PersistEnv& env = {});
// open_store, then the dimensions when the store has none.
[[nodiscard]] StoreResult<VectorStore> open_store_with_dimensions(std::string_view path,
                                                                  uint64_t dimensions,
                                                                  const PersistEnv& env = {});

// Compacts when more than auto_compact_threshold of the slots are tombstones, then
// flush_store_internal without skipping segments.
[[nodiscard]] StoreResult<void> flush_store(VectorStore& store);
// Saves the segments ("Failed to save segments: {}"), rewrites the storage file with the
// vector file and the side data, commits the text index. Nothing is written (and no file is
// touched) when nothing changed since the last durable write. An in-memory store drains its
// merge and commits its text index only.
[[nodiscard]] StoreResult<void> flush_store_internal(VectorStore& store, bool skip_segments);
// The log checkpoint: vector rows, P.records and an emptied log when the store has only plain
// records and its vector file is mapped; otherwise a flush.
[[nodiscard]] StoreResult<void> checkpoint_store_wal(VectorStore& store);
// Attaches a storage file on `path` to an in-memory store: an existing one is opened (its
// records are replaced at the next flush), otherwise a family is created and any leftover log
// on the path is replayed into the store. "Store already has persistence enabled".
[[nodiscard]] StoreResult<VectorStore> persist_store(VectorStore store, std::string_view path,
                                                     const PersistEnv& env = {});

}  // namespace vorbix
