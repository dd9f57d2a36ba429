// The methods that manage a database's store as a whole: flush, close, the
// context-manager pair, compact, optimize and merge_from.
// All keep the interpreter lock (the store-lock guard gives it up only while
// it waits for the lock); no Python object is made while a store lock is held.
#include <optional>
#include <string>
#include <utility>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/gil.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/registry.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/store_ops.h"

namespace vorbix::py {

namespace {

// Flushes under the exclusive lock; a store error is raised.
bool flush_database(StoreHandle& handle) {
  StoreResult<void> flushed;
  {
    auto guard = StoreLockGuard::acquire_with_gil(handle.lock, LockMode::kExclusive);
    flushed = py::flush_store(handle.store);
  }
  if (!flushed) {
    convert_error(flushed.error().message());
    return false;
  }
  return true;
}

constexpr char kFlushName[] = "flush";

PyObject* flush(VectorDatabase& db) {
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr || !flush_database(*handle)) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kCloseName[] = "close";

PyObject* close(VectorDatabase& db) {
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr) return nullptr;
  // Declared before the guard, so that the old store (with its file lock and
  // log) goes after the store lock is released, once the empty store is in
  // place.
  std::optional<VectorStore> old;
  std::optional<StoreError> failure;
  {
    auto guard = StoreLockGuard::acquire_with_gil(handle->lock, LockMode::kExclusive);
    if (auto flushed = py::flush_store(handle->store); !flushed) {
      failure = std::move(flushed).error();
    } else {
      VectorStoreOptions options;
      options.dimensions = db.dimensions;
      options.quantization = false;
      auto empty = VectorStoreOptions::build(options);
      if (!empty) {
        failure = std::move(empty).error();
      } else {
        old.emplace(std::exchange(handle->store, std::move(*empty)));
      }
    }
  }
  // The old store waits for its background merges before its lock ends; other threads run
  // meanwhile.
  if (old) without_gil([&] { old.reset(); });
  if (failure) return convert_error(failure->message());
  Py_RETURN_NONE;
}

constexpr char kEnterName[] = "__enter__";

PyObject* enter(Call<VectorDatabase>& call) { return Ref::borrow(call.object).release(); }

constexpr Signature<arg::Any, arg::Any, arg::Any> kExit{
    "__exit__", {required("_exc_type"), required("_exc_val"), required("_exc_tb")}};

PyObject* exit(VectorDatabase& db, PyObject*, PyObject*, PyObject*) {
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr || !flush_database(*handle)) return nullptr;
  Py_RETURN_FALSE;
}

constexpr char kCompactName[] = "compact";

PyObject* compact(VectorDatabase& db) {
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr) return nullptr;
  StoreResult<uint64_t> removed;
  {
    auto guard = StoreLockGuard::acquire_with_gil(handle->lock, LockMode::kExclusive);
    removed = py::compact_store(handle->store);
  }
  if (!removed) return convert_error(removed.error().message());
  return PyLong_FromUnsignedLongLong(*removed);
}

constexpr char kOptimizeName[] = "optimize";

// Waits for the store lock like compact and flush: a search running on another thread delays
// it, never fails it.
PyObject* optimize(VectorDatabase& db) {
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr) return nullptr;
  StoreResult<uint64_t> merged;
  {
    auto guard = StoreLockGuard::acquire_with_gil(handle->lock, LockMode::kExclusive);
    merged = optimize_store(handle->store);
  }
  if (!merged) return convert_error(merged.error().message());
  return PyLong_FromUnsignedLongLong(*merged);
}

constexpr Signature<arg::Object<VectorDatabase>, arg::Opt<arg::Str>> kMergeFrom{
    "merge_from", {required("other"), optional("key_prefix")}};

PyObject* merge_from(VectorDatabase& db, Instance<VectorDatabase>* other,
                     std::optional<std::string> key_prefix) {
  auto other_borrow = BorrowGuard::acquire(other->borrow, Borrow::kShared);
  if (!other_borrow) return nullptr;
  VectorDatabase& source = other->value();
  if (db.inner == source.inner) {
    return raise(PyExc_ValueError, "cannot merge a database into itself");
  }
  StoreHandle* mine = reach_store(db.inner);
  if (mine == nullptr) return nullptr;
  StoreHandle* theirs = reach_store(source.inner);
  if (theirs == nullptr) return nullptr;
  // Both shares are held until the locks are released.
  const SharedStore keep_mine = db.inner, keep_theirs = source.inner;

  StoreResult<uint64_t> copied;
  {
    // One global order, by handle address, so that two opposite merges
    // cannot deadlock.
    std::optional<StoreLockGuard> first, second;
    if (mine < theirs) {
      first.emplace(StoreLockGuard::acquire_with_gil(mine->lock, LockMode::kExclusive));
      second.emplace(StoreLockGuard::acquire_with_gil(theirs->lock, LockMode::kShared));
    } else {
      first.emplace(StoreLockGuard::acquire_with_gil(theirs->lock, LockMode::kShared));
      second.emplace(StoreLockGuard::acquire_with_gil(mine->lock, LockMode::kExclusive));
    }
    copied = merge_store_from(mine->store, theirs->store, key_prefix.value_or(""));
  }
  if (!copied) return convert_error(copied.error().message());
  return PyLong_FromUnsignedLongLong(*copied);
}

const bool kLifecycleMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method_noargs<kFlushName, &flush>("Writes every change to the database's files."),
        method_noargs<kCloseName, &close>(
            "Flushes, then replaces the store by an empty in-memory one of the same dimensions, "
            "releasing the files."),
        method_noargs<kEnterName, &enter>("Returns the database itself."),
        method<kExit, &exit>("Flushes; returns False so that an exception of the block "
                             "propagates."),
        method_noargs<kCompactName, &compact>(
            "Removes tombstoned records; returns how many were removed."),
        method_noargs<kOptimizeName, &optimize>(
            "Compacts when needed and merges the graph segments into one; returns the number of "
            "vectors merged."),
        method<kMergeFrom, &merge_from>(
            "Copies the records of another database whose ids (with key_prefix in front) are not "
            "here yet; returns how many were copied."),
    },
    {},
    {},
});

}  // namespace

}  // namespace vorbix::py
