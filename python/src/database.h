// The `VectorDatabase` Python object: its fields, the shared store handle with
// its readers-writer lock, and the check that refuses a handle inherited
// across fork.
// Every function here runs with the interpreter lock held; the store inside a
// handle is touched only under the handle's lock, which methods take through
// with_store (store_access.h).
#pragma once

#include <Python.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "python/src/binding/ref.h"
#include "python/src/binding/store_lock.h"
#include "src/vector/store/vector_store.h"

namespace vorbix::py {

// One store behind a readers-writer lock. Shared by a database object and the
// iterators made from it; the store goes away with the last share.
struct StoreHandle {
  explicit StoreHandle(VectorStore s);

  StoreRwLock lock;
  VectorStore store;  // guarded by lock
  // The process that made the handle. A forked child sees its parent's
  // threads gone and its parent's files still locked by the parent, so it
  // must neither use nor tear down what it inherited.
  const pid_t owner_pid;
};

using SharedStore = std::shared_ptr<StoreHandle>;

// A new handle around `store`.
SharedStore make_store_handle(VectorStore store);

// The handle when it belongs to this process; otherwise RuntimeError and
// nullptr. with_store reaches the store this way; a method calls it first
// itself only where an inherited store must be refused before its arguments
// are checked.
StoreHandle* reach_store(const SharedStore& handle);

// Drops one share of a handle. In a process that inherited the handle the
// share is leaked instead: destroying the store would join threads that do
// not exist in this process or flush files that belong to the parent.
void release_store_share(SharedStore& handle);

// Handles of collections, by name; touched only with the interpreter lock held
// and under `lock`.
struct CollectionsCache {
  StoreRwLock lock;
  std::unordered_map<std::string, Ref> by_name;  // guarded by lock
};

struct VectorDatabase {
  static constexpr const char* kClassName = "VectorDatabase";

  VectorDatabase(SharedStore inner, std::string path, std::string store_path,
                 uint64_t dimensions, bool is_persistent, bool is_multi_vector, Ref embedding_fn);
  VectorDatabase(const VectorDatabase&) = delete;
  VectorDatabase& operator=(const VectorDatabase&) = delete;
  ~VectorDatabase();

  SharedStore inner;
  std::string path;     // as given to open (":memory:" in memory)
  // `path` resolved against the working directory of the open: every file of the store and its
  // collections lies under it, wherever the process's working directory goes later.
  std::string store_path;
  uint64_t dimensions;  // fixed when the object was made
  bool is_persistent;
  bool is_multi_vector;
  Ref embedding_fn;  // empty when none was given
  std::unique_ptr<CollectionsCache> collections_cache = std::make_unique<CollectionsCache>();

  // Garbage collection: the embedding function and cached collections.
  int traverse(visitproc visit, void* arg);
  void clear();
};

}  // namespace vorbix::py
