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
#include "python/src/store_access.h"
#include "python/src/store_ops.h"
#include "src/vector/store/store_search.h"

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
  const std::optional<uint64_t> deleted =
      with_store<kWrite>(db.inner, [&](VectorStore& store) { return store.delete_batch(ids); });
  if (!deleted) return nullptr;
  return deleted_count(*deleted);
}

constexpr Signature<arg::Dict> kDeleteByFilter{"delete_by_filter", {required("filter")}};

PyObject* delete_by_filter(VectorDatabase& db, PyObject* filter) {
  auto translated = parse_filter(filter);
  if (!translated) return nullptr;
  const std::optional<uint64_t> deleted = with_store<kWrite>(
      db.inner, [&](VectorStore& store) { return store.delete_by_filter(*translated); });
  if (!deleted) return nullptr;
  return deleted_count(*deleted);
}

constexpr Signature<arg::Str, arg::Opt<arg::F32Seq>, arg::Opt<arg::Dict>, arg::Opt<arg::Str>>
    kUpdate{"update", {required("id"), optional("vector"), optional("metadata"), optional("text")}};

// update without text: the store's own update (a new slot for a new vector,
// the metadata replaced in place otherwise).
PyObject* update_record(const SharedStore& inner, const std::string& id,
                        const std::optional<FloatVector>& vector,
                        std::optional<util::Json> metadata) {
  std::optional<std::span<const float>> values;
  if (vector) values = std::span<const float>(*vector);
  auto write = [&](VectorStore& store) { return store.update(id, values, std::move(metadata)); };
  if (!with_store<kWrite>(inner, write)) return nullptr;
  Py_RETURN_NONE;
}

// update with text: the record is written anew with "text" in its metadata,
// and its text indexed when the store has a text index (never switched on
// here). `unconverted` holds the metadata's conversion error, which is raised
// only once the record is known to exist.
PyObject* update_with_text(const SharedStore& inner, const std::string& id,
                           const std::optional<FloatVector>& vector,
                           std::optional<util::Json> metadata, HeldException& unconverted,
                           bool metadata_given, const std::string& text) {
  enum class Outcome { kWritten, kNotFound, kUnconverted, kBothTexts };
  const std::optional<Outcome> outcome =
      with_store<kWrite>(inner, [&](VectorStore& store) -> StoreResult<Outcome> {
        std::optional<RecordCopy> record = copy_live_record(store, id);
        if (!record) return Outcome::kNotFound;
        if (unconverted) return Outcome::kUnconverted;
        FloatVector values = vector ? *vector : std::move(record->vector);
        util::Json fields = metadata ? std::move(*metadata)
                                     : (record->metadata ? std::move(*record->metadata)
                                                         : util::Json::object());
        if (fields.is_object()) {
          if (metadata_given && fields.contains("text")) return Outcome::kBothTexts;
          fields["text"] = text;
        }
        VX_RETURN_IF_ERROR(store.has_text_index()
                               ? set_with_text(store, id, values, text, std::move(fields))
                               : store.set(id, values, std::move(fields)));
        return Outcome::kWritten;
      });
  if (!outcome) return nullptr;
  switch (*outcome) {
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
  if (!text) return update_record(db.inner, id, vector, std::move(json));
  return update_with_text(db.inner, id, vector, std::move(json), unconverted, metadata.has_value(),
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
