// The methods of `VectorDatabase` that change existing records: delete,
// delete_by_filter and update. Each change is logged and synced by the store
// before the method returns (for a store on a path).
// All three keep the interpreter lock, also through the log sync, and take
// the store lock exclusively. Arguments, filters and metadata are converted
// before the lock is taken, so no Python code runs while it is held.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/extract.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/ref.h"
#include "python/src/binding/registry.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/filters.h"
#include "python/src/record_dicts.h"
#include "python/src/store_ops.h"

namespace vorbix::py {

namespace {

// A raised exception taken out of the interpreter, to be raised later or
// dropped.
class HeldException {
 public:
  static HeldException fetch() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    HeldException held;
    held.type_ = Ref::steal(type);
    held.value_ = Ref::steal(value);
    held.traceback_ = Ref::steal(traceback);
    return held;
  }
  explicit operator bool() const { return bool(type_); }
  // Raises it again; returns nullptr.
  PyObject* restore() {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return nullptr;
  }

 private:
  Ref type_, value_, traceback_;
};

PyObject* deleted_count(uint64_t n) { return PyLong_FromUnsignedLongLong(n); }

constexpr Signature<arg::Any> kDelete{"delete", {required("ids")}};

PyObject* delete_ids(VectorDatabase& db, PyObject* ids_object) {
  std::vector<std::string> ids;
  if (auto one = extract_str(ids_object)) {
    ids.push_back(std::move(*one));
  } else {
    PyErr_Clear();
    // Its TypeError is raised as it is, without the argument's name.
    auto many = extract_str_sequence(ids_object);
    if (!many) return nullptr;
    ids = std::move(*many);
  }
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr) return nullptr;
  StoreResult<uint64_t> deleted;
  {
    auto guard = StoreLockGuard::acquire_with_gil(handle->lock, LockMode::kExclusive);
    deleted = handle->store.delete_batch(ids);
  }
  if (!deleted) return convert_error(deleted.error().message());
  return deleted_count(*deleted);
}

constexpr Signature<arg::Dict> kDeleteByFilter{"delete_by_filter", {required("filter")}};

PyObject* delete_by_filter(VectorDatabase& db, PyObject* filter) {
  auto translated = parse_filter(filter);
  if (!translated) return nullptr;
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr) return nullptr;
  StoreResult<uint64_t> deleted;
  {
    auto guard = StoreLockGuard::acquire_with_gil(handle->lock, LockMode::kExclusive);
    deleted = handle->store.delete_by_filter(*translated);
  }
  if (!deleted) return convert_error(deleted.error().message());
  return deleted_count(*deleted);
}

constexpr Signature<arg::Str, arg::Opt<arg::F32Seq>, arg::Opt<arg::Dict>, arg::Opt<arg::Str>>
    kUpdate{"update", {required("id"), optional("vector"), optional("metadata"), optional("text")}};

// update without text: the store's own update (a new slot for a new vector,
// the metadata replaced in place otherwise).
PyObject* update_record(StoreHandle& handle, const std::string& id,
                        const std::optional<FloatVector>& vector,
                        std::optional<util::Json> metadata) {
  std::optional<std::span<const float>> values;
  if (vector) values = std::span<const float>(*vector);
  StoreResult<void> updated;
  {
    auto guard = StoreLockGuard::acquire_with_gil(handle.lock, LockMode::kExclusive);
    updated = handle.store.update(id, values, std::move(metadata));
  }
  if (!updated) return convert_error(updated.error().message());
  Py_RETURN_NONE;
}

// update with text: the record is written anew with "text" in its metadata,
// and its text indexed when the store has a text index (never switched on
// here). `unconverted` holds the metadata's conversion error, which is raised
// only once the record is known to exist.
PyObject* update_with_text(StoreHandle& handle, const std::string& id,
                           const std::optional<FloatVector>& vector,
                           std::optional<util::Json> metadata, HeldException& unconverted,
                           bool metadata_given, const std::string& text) {
  enum class Outcome { kWritten, kNotFound, kUnconverted, kBothTexts, kStoreError };
  Outcome outcome = Outcome::kWritten;
  std::optional<StoreError> failure;
  {
    auto guard = StoreLockGuard::acquire_with_gil(handle.lock, LockMode::kExclusive);
    std::optional<RecordCopy> record = copy_live_record(handle.store, id);
    if (!record) {
      outcome = Outcome::kNotFound;
    } else if (unconverted) {
      outcome = Outcome::kUnconverted;
    } else {
      FloatVector values = vector ? *vector : std::move(record->vector);
      util::Json fields = metadata ? std::move(*metadata)
                                   : (record->metadata ? std::move(*record->metadata)
                                                       : util::Json::object());
      if (fields.is_object()) {
        if (metadata_given && fields.contains("text")) {
          outcome = Outcome::kBothTexts;
        } else {
          fields["text"] = text;
        }
      }
      if (outcome == Outcome::kWritten) {
        StoreResult<uint32_t> slot =
            handle.store.text_index != nullptr
                ? set_with_text(handle.store, id, values, text, std::move(fields))
                : handle.store.set(id, values, std::move(fields));
        if (!slot) {
          outcome = Outcome::kStoreError;
          failure = std::move(slot).error();
        }
      }
    }
  }
  switch (outcome) {
    case Outcome::kWritten:
      Py_RETURN_NONE;
    case Outcome::kNotFound:
      return raise_format(PyExc_RuntimeError, "Vector with ID '{}' not found", id);
    case Outcome::kUnconverted:
      return unconverted.restore();
    case Outcome::kBothTexts:
      return raise(PyExc_ValueError,
                   "Cannot provide both 'text' parameter and 'metadata.text' - use one or the "
                   "other");
    case Outcome::kStoreError:
      return convert_error(failure->message());
  }
  return nullptr;
}

PyObject* update(VectorDatabase& db, std::string id, std::optional<FloatVector> vector,
                 std::optional<PyObject*> metadata, std::optional<std::string> text) {
  if (!vector && !metadata && !text) {
    return raise(PyExc_ValueError, "update() requires at least one of vector, metadata, or text");
  }
  // Converted before the lock is taken: a value's __index__ or __float__ may
  // run Python code.
  std::optional<util::Json> json;
  HeldException unconverted;
  if (metadata) {
    json = pyobject_to_json(*metadata);
    if (!json) {
      if (!text) return nullptr;
      unconverted = HeldException::fetch();
    }
  }
  StoreHandle* handle = reach_store(db.inner);
  if (handle == nullptr) return nullptr;
  if (!text) return update_record(*handle, id, vector, std::move(json));
  return update_with_text(*handle, id, vector, std::move(json), unconverted, metadata.has_value(),
                          *text);
}

const bool kChangeMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method<kDelete, &delete_ids>(
            "Deletes the records of one id or of a sequence of ids; returns how many were "
            "live. Logged and synced before it returns."),
        method<kDeleteByFilter, &delete_by_filter>(
            "Deletes every live record whose metadata matches the filter; returns how many."),
        method<kUpdate, &update>(
            "Changes one existing record: a new vector (the record takes a new slot), new "
            "metadata (replacing the old, in place) and/or a text kept in its metadata."),
    },
    {},
    {},
});

}  // namespace

}  // namespace vorbix::py
