// The methods that manage a database's store as a whole: flush, close, the
// context-manager pair, compact, optimize and merge_from. Flush, close and the
// context-manager exit cover the collections the database has handed out too.
// All keep the interpreter lock (the store-lock guard gives it up only while
// it waits for the lock); no Python object is made while a store lock is held,
// and no store lock is held while another database's is taken.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/gil.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/registry.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/store_access.h"
#include "python/src/store_ops.h"

namespace vorbix::py {

namespace {

// The first error met on a walk over a database and its collections; the walk goes on.
using FirstFailure = std::optional<StoreError>;

void keep_first(FirstFailure& first, StoreResult<void> result) {
  if (!result && !first) first = std::move(result).error();
}

// The collections cached in `db`, in name order, each held by a new reference. The cache lock
// is held only while they are copied: a collection opened meanwhile is not among them.
std::vector<Ref> cached_collections(VectorDatabase& db) {
  std::vector<std::pair<std::string, Ref>> named;
  {
    CollectionsCache& cache = *db.collections_cache;
    auto guard = StoreLockGuard::acquire_with_gil(cache.lock, LockMode::kShared);
    named.assign(cache.by_name.begin(), cache.by_name.end());
  }
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Ref> children;
  children.reserve(named.size());
  for (auto& [name, child] : named) children.push_back(std::move(child));
  return children;
}

VectorDatabase& database_of(const Ref& object) {
  return as_instance<VectorDatabase>(object.get())->value();
}

// Flushes one store under its exclusive lock.
StoreResult<void> flush_one(StoreHandle& handle) {
  return run_locked<kWrite>(handle, [](VectorStore& store) { return py::flush_store(store); });
}

// Flushes the store, then replaces it by an empty in-memory one of the database's dimensions;
// a failed flush leaves it in place.
StoreResult<void> close_one(VectorDatabase& db, StoreHandle& handle) {
  // Outside the lock round, so that the old store (with its file lock and log)
  // goes after the store lock is released, once the empty store is in place.
  std::optional<VectorStore> old;
  auto replace = [&](VectorStore& store) -> StoreResult<void> {
    VX_RETURN_IF_ERROR(py::flush_store(store));
    VectorStoreOptions options;
    options.dimensions = db.dimensions;
    options.quantization = false;
    VX_ASSIGN_OR_RETURN(VectorStore empty, VectorStoreOptions::build(options));
    old.emplace(std::exchange(store, std::move(empty)));
    return {};
  };
  StoreResult<void> closed = run_locked<kWrite>(handle, replace);
  // The old store waits for its background merges before its lock ends; other threads run
  // meanwhile.
  if (old) without_gil([&] { old.reset(); });
  return closed;
}

// The database's own store first, then each cached collection with its own collections after
// it, in name order. Every store is tried whatever failed before. The handles of the
// collections belong to this process when the database's does.
void flush_tree(VectorDatabase& db, StoreHandle& handle, FirstFailure& first) {
  keep_first(first, flush_one(handle));
  for (const Ref& child : cached_collections(db)) {
    VectorDatabase& c = database_of(child);
    flush_tree(c, *c.inner, first);
  }
}

void close_tree(VectorDatabase& db, StoreHandle& handle, FirstFailure& first) {
  keep_first(first, close_one(db, handle));
  for (const Ref& child : cached_collections(db)) {
    VectorDatabase& c = database_of(child);
    close_tree(c, *c.inner, first);
  }
}

// Flushes the database and its collections; the first store error is raised.
bool flush_database(VectorDatabase& db) {
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr) return false;
  FirstFailure first;
  flush_tree(db, *handle, first);
  if (first) {
    convert_error(first->message());
    return false;
  }
  return true;
}

constexpr char kFlushName[] = "flush";

PyObject* flush(VectorDatabase& db) {
  if (!flush_database(db)) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kCloseName[] = "close";

PyObject* close(VectorDatabase& db) {
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr) return nullptr;
  FirstFailure first;
  close_tree(db, *handle, first);
  if (first) return convert_error(first->message());
  Py_RETURN_NONE;
}

constexpr char kEnterName[] = "__enter__";

PyObject* enter(Call<VectorDatabase>& call) { return Ref::borrow(call.object).release(); }

constexpr Signature<arg::Any, arg::Any, arg::Any> kExit{
    "__exit__", {required("_exc_type"), required("_exc_val"), required("_exc_tb")}};

PyObject* exit(VectorDatabase& db, PyObject*, PyObject*, PyObject*) {
  if (!flush_database(db)) return nullptr;
  Py_RETURN_FALSE;
}

constexpr char kCompactName[] = "compact";

PyObject* compact(VectorDatabase& db) {
  const std::optional<uint64_t> removed =
      with_store<kWrite>(db.inner, [](VectorStore& store) { return py::compact_store(store); });
  if (!removed) return nullptr;
  return PyLong_FromUnsignedLongLong(*removed);
}

constexpr char kOptimizeName[] = "optimize";

// Waits for the store lock like compact and flush: a search running on another thread delays
// it, never fails it.
PyObject* optimize(VectorDatabase& db) {
  const std::optional<uint64_t> merged =
      with_store<kWrite>(db.inner, [](VectorStore& store) { return optimize_store(store); });
  if (!merged) return nullptr;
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

  const std::string_view prefix = key_prefix ? std::string_view(*key_prefix) : "";
  auto merge = [&](VectorStore& into, const VectorStore& from) {
    return merge_store_from(into, from, prefix);
  };
  // One global order, by handle address, so that two opposite merges cannot deadlock: the
  // second lock is taken inside the first, and the error raised once both are released.
  std::optional<uint64_t> copied;
  if (mine < theirs) {
    copied = with_store<kWrite>(keep_mine, [&](VectorStore& into) {
      return run_locked<kRead>(*theirs, [&](const VectorStore& from) { return merge(into, from); });
    });
  } else {
    copied = with_store<kRead>(keep_theirs, [&](const VectorStore& from) {
      return run_locked<kWrite>(*mine, [&](VectorStore& into) { return merge(into, from); });
    });
  }
  if (!copied) return nullptr;
  return PyLong_FromUnsignedLongLong(*copied);
}

const bool kLifecycleMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method_noargs<kFlushName, &flush>(
            "Writes every change to the files of the database and of its collections."),
        method_noargs<kCloseName, &close>(
            "Flushes, then replaces the store by an empty in-memory one of the same dimensions, "
            "releasing the files; the same for each of its collections."),
        method_noargs<kEnterName, &enter>("Returns the database itself."),
        method<kExit, &exit>("Flushes, collections included; returns False so that an "
                             "exception of the block propagates."),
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
