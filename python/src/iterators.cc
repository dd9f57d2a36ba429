// The iterator classes. The id iterator's type is made at import so that the
// module can export it; the record iterator's on the first iter(db).
// Runs with the interpreter lock held. A step borrows the iterator only to
// read and advance its cursor, never across a wait for the store lock, so
// threads that share an iterator get distinct ids instead of "Already
// borrowed".
#include "python/src/iterators.h"

#include <optional>
#include <utility>

#include "python/src/binding/methods.h"
#include "python/src/binding/module.h"
#include "python/src/binding/ref.h"
#include "python/src/binding/registry.h"
#include "python/src/record_dicts.h"
#include "python/src/store_access.h"
#include "src/vector/store/store_search.h"

namespace vorbix::py {

namespace {

constexpr char kIdIteratorDoc[] = "An iterator over the ids of a database.";
constexpr char kRecordIteratorDoc[] = "An iterator over the records of a database, as dicts.";

template <typename It>
PyObject* iterator_itself(Call<It>& call) {
  return Ref::borrow(call.object).release();
}

// Moves the cursor to the next id that `lookup` finds live and returns that
// id with what `lookup` copied out of the store; nullopt at the end (no
// exception set) or on failure (exception set). The first id is taken under
// the borrow, which is given back while the thread waits for the store lock;
// ids that are no longer live are passed over within that one lock hold.
template <typename Copy, typename It, typename Lookup>
std::optional<std::pair<std::string, Copy>> next_live(Call<It>& call, Lookup&& lookup) {
  using Found = std::optional<std::pair<std::string, Copy>>;
  It& it = call.self;
  if (reach_store(it.inner) == nullptr) return std::nullopt;
  if (it.index >= it.ids.size()) return std::nullopt;
  std::string id = std::move(it.ids[it.index++]);
  // The cursor is this thread's again inside: the borrow is held there.
  std::optional<Found> found =
      with_store<kRead>(it.inner, call.borrow, [&](const VectorStore& store) -> Found {
        for (;;) {
          std::optional<Copy> copy = lookup(store, std::string_view(id));
          if (copy) return std::pair{std::move(id), std::move(*copy)};
          if (it.index >= it.ids.size()) return std::nullopt;
          id = std::move(it.ids[it.index++]);
        }
      });
  if (!found) return std::nullopt;
  return std::move(*found);
}

PyObject* next_record(Call<VectorDatabaseIterator>& call) {
  auto next = next_live<RecordCopy>(call, &copy_live_record);
  call.borrow.drop();
  if (!next) return nullptr;
  const RecordCopy& record = next->second;
  return record_dict(next->first, record.vector, record.metadata ? &*record.metadata : nullptr,
                     MissingMetadata::kEmptyDict);
}

PyObject* next_id(Call<VectorDatabaseIdIterator>& call) {
  struct Live {};
  auto next = next_live<Live>(call, [](const VectorStore& store, std::string_view id) {
    return store.contains(id) ? std::optional<Live>(Live{}) : std::nullopt;
  });
  call.borrow.drop();
  if (!next) return nullptr;
  return PyUnicode_FromStringAndSize(next->first.data(), Py_ssize_t(next->first.size()));
}

const bool kIdIteratorSlots = register_method_group({
    VectorDatabaseIdIterator::kClassName,
    {},
    {},
    {iter_slot<&iterator_itself<VectorDatabaseIdIterator>>(),
     iternext_slot<&next_id, Borrow::kExclusive>()},
});

const bool kRecordIteratorSlots = register_method_group({
    VectorDatabaseIterator::kClassName,
    {},
    {},
    {iter_slot<&iterator_itself<VectorDatabaseIterator>>(),
     iternext_slot<&next_record, Borrow::kExclusive>()},
});

const bool kExportIdIterator = register_module_export(
    {"vorbix", 2, VectorDatabaseIdIterator::kClassName, [](PyObject*) -> PyObject* {
       PyTypeObject* type = ensure_type<VectorDatabaseIdIterator>(kIdIteratorDoc);
       return type == nullptr ? nullptr : Ref::borrow(reinterpret_cast<PyObject*>(type)).release();
     }});

}  // namespace

PyObject* make_id_iterator(std::vector<std::string> ids, SharedStore inner) {
  if (ensure_type<VectorDatabaseIdIterator>(kIdIteratorDoc) == nullptr) return nullptr;
  return make_instance<VectorDatabaseIdIterator>(std::move(ids), std::move(inner));
}

PyObject* make_record_iterator(std::vector<std::string> ids, SharedStore inner) {
  if (ensure_type<VectorDatabaseIterator>(kRecordIteratorDoc) == nullptr) return nullptr;
  return make_instance<VectorDatabaseIterator>(std::move(ids), std::move(inner));
}

}  // namespace vorbix::py
