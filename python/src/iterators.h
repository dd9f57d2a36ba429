// The iterator objects made from a database: a snapshot of ids, a share of
// the database's store handle and a cursor.
// Touched only with the interpreter lock held; the store behind the handle
// only under the handle's lock.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "python/src/database.h"

namespace vorbix::py {

// Yields the ids of a snapshot that are still live when reached.
struct VectorDatabaseIdIterator {
  static constexpr const char* kClassName = "VectorDatabaseIdIterator";

  VectorDatabaseIdIterator(std::vector<std::string> ids_, SharedStore inner_)
      : ids(std::move(ids_)), inner(std::move(inner_)) {}
  VectorDatabaseIdIterator(const VectorDatabaseIdIterator&) = delete;
  VectorDatabaseIdIterator& operator=(const VectorDatabaseIdIterator&) = delete;
  ~VectorDatabaseIdIterator() { release_store_share(inner); }

  std::vector<std::string> ids;
  SharedStore inner;  // keeps the store alive while the iterator exists
  std::size_t index = 0;
};

}  // namespace vorbix::py
