// The iterator objects made from a database: a snapshot of ids, a share of
// the database's store handle and a cursor. `VectorDatabaseIterator` yields
// record dicts (iter(db)), `VectorDatabaseIdIterator` ids (db.ids()).
// Touched only with the interpreter lock held; the store behind the handle
// only under the handle's lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

#include "python/src/database.h"

namespace vorbix::py {

// What both iterators hold. The ids are visited once each, in order; those no
// longer live when reached are skipped.
struct IdSnapshot {
  IdSnapshot(std::vector<std::string> ids_, SharedStore inner_)
      : ids(std::move(ids_)), inner(std::move(inner_)) {}
  IdSnapshot(const IdSnapshot&) = delete;
  IdSnapshot& operator=(const IdSnapshot&) = delete;
  ~IdSnapshot() { release_store_share(inner); }

  std::vector<std::string> ids;
  SharedStore inner;  // keeps the store alive while the iterator exists
  std::size_t index = 0;
};

struct VectorDatabaseIdIterator : IdSnapshot {
  static constexpr const char* kClassName = "VectorDatabaseIdIterator";
  using IdSnapshot::IdSnapshot;
};

struct VectorDatabaseIterator : IdSnapshot {
  static constexpr const char* kClassName = "VectorDatabaseIterator";
  using IdSnapshot::IdSnapshot;
};

// A new iterator over `ids` sharing `inner`. The record iterator's type is
// made on first use and lives as long as the process; it is never a module
// attribute. nullptr with an exception set on failure.
PyObject* make_id_iterator(std::vector<std::string> ids, SharedStore inner);
PyObject* make_record_iterator(std::vector<std::string> ids, SharedStore inner);

}  // namespace vorbix::py
