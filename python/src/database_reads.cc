// The read methods of `VectorDatabase` (get, get_batch, ids, items, count,
// exists, is_empty), its diagnostics (info, stats) and its four type slots
// (len, truth value, membership, iteration).
// Every entry takes the store lock shared. Values are copied out under the
// lock and become Python objects after it is released; arguments and filters
// are converted before it is taken. get_batch and items release the
// interpreter lock while they read the store.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/registry.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/filters.h"
#include "python/src/iterators.h"
#include "python/src/record_dicts.h"
#include "python/src/store_access.h"
#include "src/vector/store/store_search.h"

namespace vorbix::py {

namespace {

// ---- records ---------------------------------------------------------------------

constexpr Signature<arg::Str> kGet{"get", {required("id")}};

PyObject* get(VectorDatabase& db, std::string id) {
  // The result has two levels. An empty outer optional means the store could not be read and the
  // exception is set; an empty inner one means the id has no live record, which is a normal answer
  // and becomes None.
  const auto found = with_store<kRead>(
      db.inner, [&](const VectorStore& store) { return copy_live_record(store, id); });
  if (!found) return nullptr;
  const std::optional<RecordCopy>& record = *found;
  if (!record) Py_RETURN_NONE;
  // Metadata goes in as a pointer into the copied record, or as nullptr when there is none;
  // kEmptyDict then makes the missing case read as {}, unlike items, which reports None.
  return record_dict(id, record->vector, record->metadata ? &*record->metadata : nullptr,
                     MissingMetadata::kEmptyDict);
}

constexpr Signature<arg::StrSeq> kGetBatch{"get_batch", {required("ids")}};

// Works in two passes: first it copies every record under a single lock hold, so all entries show
// the same state of the store, then it builds the Python list. Ids ["a", "x", "a"] with no live
// "x" give a dict, None and a dict again; the repeated id is looked up and copied once per
// position.
PyObject* get_batch(VectorDatabase& db, std::vector<std::string> ids) {
  // Sized before the lock is taken, so the loop under it only assigns to existing slots. The copy
  // runs without the interpreter lock and must therefore touch C++ data alone; that is why ids
  // arrive as std::string and not as Python objects.
  std::vector<std::optional<RecordCopy>> records(ids.size());
  auto copy = [&](const VectorStore& store) {
    for (std::size_t i = 0; i < ids.size(); ++i) records[i] = copy_live_record(store, ids[i]);
  };
  if (!with_store<kReadWithoutGil>(db.inner, copy)) return nullptr;
  // The new list starts with null slots, which its destructor tolerates, so a return halfway
  // through the loop below frees the list together with the entries already placed.
  Ref list = Ref::steal(PyList_New(Py_ssize_t(ids.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* entry;
    if (const auto& record = records[i]) {
      entry = record_dict(ids[i], record->vector, record->metadata ? &*record->metadata : nullptr,
                          MissingMetadata::kEmptyDict);
      if (entry == nullptr) return nullptr;
    } else {
      // The list will own one reference per slot, so None needs a reference of its own here too.
      entry = Ref::borrow(Py_None).release();
    }
    // PyList_SET_ITEM takes over the reference and does no checks, which is correct only because
    // each slot of the fresh list is filled exactly once.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), entry);
  }
  return list.release();
}

// The name is a named array because a string literal cannot be a template argument, and
// method_noargs takes the name as one.
constexpr char kIdsName[] = "ids";

PyObject* ids(VectorDatabase& db) {
  // Not const, so that the copied ids can be moved into the iterator. The iterator also gets the
  // store handle, since the snapshot holds ids only and a record may be deleted before its turn
  // comes.
  auto snapshot = with_store<kRead>(db.inner, [](const VectorStore& store) { return store.ids(); });
  if (!snapshot) return nullptr;
  return make_id_iterator(std::move(*snapshot), db.inner);
}

constexpr char kItemsName[] = "items";

PyObject* items(VectorDatabase& db) {
  // Copies all records in one lock hold, so memory use grows with the whole store: for a while the
  // C++ copies and the Python dicts exist side by side.
  const auto copied =
      with_store<kReadWithoutGil>(db.inner, [](const VectorStore& store) { return store.items(); });
  if (!copied) return nullptr;
  const std::vector<StoreItem>& records = *copied;
  Ref list = Ref::steal(PyList_New(Py_ssize_t(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const StoreItem& record = records[i];
    // The store reports a record without metadata with JSON null.
    PyObject* entry =
        record_dict(record.id, record.vector,
                    record.metadata.is_null() ? nullptr : &record.metadata, MissingMetadata::kNone);
    if (entry == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), entry);
  }
  return list.release();
}

constexpr Signature<arg::Opt<arg::Dict>> kCount{"count", {optional("filter")}};

PyObject* count(VectorDatabase& db, std::optional<PyObject*> filter) {
  // An inherited store is refused before the filter is looked at.
  if (reach_store(db.inner) == nullptr) return nullptr;
  // Translated before the lock is taken: an operand's __float__ or __index__
  // may run Python code, which must never run under a store lock.
  std::optional<MetadataFilter> translated;
  // An omitted filter leaves `translated` empty, which selects the plain live count below. A
  // filter that was given but cannot be translated ends the call with parse_filter's exception.
  if (filter) {
    translated = parse_filter(*filter);
    if (!translated) return nullptr;
  }
  const std::optional<uint64_t> n = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    return translated ? store.count_by_filter(*translated) : store.len();
  });
  if (!n) return nullptr;
  return PyLong_FromUnsignedLongLong(*n);
}

constexpr Signature<arg::Str> kExists{"exists", {required("id")}};

// A missing id is the answer False, not an error; only an empty optional, meaning that the store
// could not be read, raises.
PyObject* exists(VectorDatabase& db, std::string id) {
  const std::optional<bool> live =
      with_store<kRead>(db.inner, [&](const VectorStore& store) { return store.contains(id); });
  if (!live) return nullptr;
  return PyBool_FromLong(*live);
}

constexpr char kIsEmptyName[] = "is_empty";

PyObject* is_empty(VectorDatabase& db) {
  const std::optional<bool> empty =
      with_store<kRead>(db.inner, [](const VectorStore& store) { return store.is_empty(); });
  if (!empty) return nullptr;
  return PyBool_FromLong(*empty);
}

// ---- diagnostics -------------------------------------------------------------------

// The number of live records; nullopt with the exception set.
std::optional<uint64_t> live_count(VectorDatabase& db) {
  return with_store<kRead>(db.inner, [](const VectorStore& store) { return store.len(); });
}

// Sets dict[key] = value and drops the value; false when either failed.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // A null value means its constructor failed and has already set the exception, so there is
  // nothing to release.
  if (value == nullptr) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  // PyDict_SetItemString takes its own reference, so the caller's must be dropped whether or not
  // the insertion worked; otherwise each value would leak.
  Py_DECREF(value);
  return rc == 0;
}

PyObject* u64(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

constexpr char kInfoName[] = "info";

PyObject* info(VectorDatabase& db) {
  const std::optional<StoreInfo> read =
      with_store<kRead>(db.inner, [](const VectorStore& store) { return store.info(); });
  if (!read) return nullptr;
  // Refers to the copy held by `read`, which lives until the function returns, so the fields can
  // be used after the lock is gone.
  const StoreInfo& s = *read;
  const std::string_view metric = s.metric.name();
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // The && chain stops at the first failure, so no later value is created while an exception is
  // pending. The order of the terms is also the order of the keys in the dict.
  const bool ok = put(d, "vector_count", u64(s.vector_count)) &&
                  put(d, "deleted_count", u64(s.deleted_count)) &&
                  put(d, "dimensions", u64(s.dimensions)) &&
                  put(d, "metric", PyUnicode_FromStringAndSize(metric.data(),
                                                               Py_ssize_t(metric.size()))) &&
                  put(d, "frozen_segment_count", u64(s.frozen_segment_count)) &&
                  put(d, "mutable_segment_vectors", u64(s.mutable_segment_vectors)) &&
                  put(d, "vector_bytes", u64(s.vector_bytes)) &&
                  put(d, "graph_bytes", u64(s.graph_bytes)) &&
                  put(d, "total_memory_bytes", u64(s.total_memory_bytes)) &&
                  put(d, "wal_entries", u64(s.wal_entries)) &&
                  put(d, "is_persistent", PyBool_FromLong(s.is_persistent)) &&
                  put(d, "hnsw_m", u64(s.hnsw_m)) &&
                  put(d, "hnsw_ef_construction", u64(s.hnsw_ef_construction)) &&
                  put(d, "hnsw_ef_search", u64(s.hnsw_ef_search)) &&
                  put(d, "quantization", PyBool_FromLong(s.quantization)) &&
                  put(d, "segment_capacity", u64(s.segment_capacity));
  if (!ok) return nullptr;
  return dict.release();
}

constexpr char kStatsName[] = "stats";

// Only the live count needs the store; dimensions and path come from the database object itself.
// Counting first means that an unreadable store raises before any dict is made.
PyObject* stats(VectorDatabase& db) {
  const std::optional<uint64_t> live = live_count(db);
  if (!live) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  const bool ok =
      put(d, "dimensions", u64(db.dimensions)) && put(d, "count", u64(*live)) &&
      put(d, "path", PyUnicode_FromStringAndSize(db.path.data(), Py_ssize_t(db.path.size())));
  if (!ok) return nullptr;
  return dict.release();
}

// ---- slots ---------------------------------------------------------------------------

Py_ssize_t length(VectorDatabase& db) {
  const std::optional<uint64_t> live = live_count(db);
  // For the length slot -1 tells Python that an exception is set, so it can never stand for a
  // count.
  if (!live) return -1;
  return Py_ssize_t(*live);
}

int truth(VectorDatabase& db) {
  // Python asks this slot before the length slot when it evaluates bool(db). The results are 1, 0,
  // or -1 for an exception.
  const std::optional<uint64_t> live = live_count(db);
  if (!live) return -1;
  return *live != 0 ? 1 : 0;
}

constexpr char kContainsParam[] = "id";

// Answers `id in db` by a lookup in the store. Without this slot Python would fall back on walking
// the iterator and comparing the id with each record.
int contains(VectorDatabase& db, std::string id) {
  const std::optional<bool> live =
      with_store<kRead>(db.inner, [&](const VectorStore& store) { return store.contains(id); });
  if (!live) return -1;
  return *live ? 1 : 0;
}

PyObject* iterate(VectorDatabase& db) {
  // Takes the same snapshot as ids, but the iterator made from it yields records, so `for r in db`
  // differs from `for i in db.ids()`.
  auto snapshot = with_store<kRead>(db.inner, [](const VectorStore& store) { return store.ids(); });
  if (!snapshot) return nullptr;
  return make_record_iterator(std::move(*snapshot), db.inner);
}

// The constant exists so that this call runs during static initialisation, when the library is
// loaded. Each entry ties a signature to a function at compile time, so a new argument has to be
// added to both in the same position.
const bool kReadMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method<kGet, &get>("The record dict {'id', 'vector', 'metadata'} of a live id, or None. "
                           "A record without metadata reports {}."),
        method<kGetBatch, &get_batch>(
            "One entry per requested id, in request order: its record dict, or None."),
        method_noargs<kIdsName, &ids>(
            "An iterator over a snapshot of the live ids, in slot order; ids deleted meanwhile "
            "are skipped."),
        method_noargs<kItemsName, &items>(
            "The record dicts of every live record, in slot order. A record without metadata "
            "reports None."),
        method<kCount, &count>(
            "The number of live records, or of those whose metadata matches the filter."),
        method<kExists, &exists>("Whether the id has a live record."),
        method_noargs<kIsEmptyName, &is_empty>("Whether the database holds no live record."),
        method_noargs<kInfoName, &info>("Diagnostics of the store, as a dict."),
        method_noargs<kStatsName, &stats>("The dimensions, live count and path, as a dict."),
    },
    {},
    {length_slot<&length>(), bool_slot<&truth>(),
     contains_slot<arg::Str, &contains, kContainsParam>(), iter_slot<&iterate>()},
});

}  // namespace

}  // namespace vorbix::py
