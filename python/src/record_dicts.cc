// Record dicts; see record_dicts.h.
// The interned key strings are made once, with the interpreter lock held.
#include "python/src/record_dicts.h"

#include "python/src/binding/ref.h"
#include "python/src/conversions.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/store_search.h"

namespace vorbix::py {

namespace {

// The references behind these pointers are never given up; PyDict_SetItem takes its own, so the
// same keys serve every record dict.
struct RecordKeys {
  PyObject* id;
  PyObject* vector;
  PyObject* metadata;
};

// Interned once and kept for the life of the process; nullptr members when
// the interpreter could not make them (MemoryError pending).
const RecordKeys* record_keys() {
  static RecordKeys keys{PyUnicode_InternFromString("id"), PyUnicode_InternFromString("vector"),
                         PyUnicode_InternFromString("metadata")};
  if (keys.id == nullptr || keys.vector == nullptr || keys.metadata == nullptr) {
    // The failed creation leaves its exception pending only on the call that ran the initializer.
    // Later calls find the same nullptr with nothing pending, so they need an error of their own.
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return nullptr;
  }
  return &keys;
}

// Widening to double is exact, so a stored 0.1f shows up in Python as 0.10000000149011612.
PyObject* float_list(std::span<const float> values) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* value = PyFloat_FromDouble(double(values[i]));
    // The Ref drops the partly filled list; slots not yet set are NULL, which list deallocation
    // accepts.
    if (value == nullptr) return nullptr;
    // Steals the reference to value, so it must not be released here.
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), value);
  }
  return list.release();
}

}  // namespace

std::optional<RecordCopy> copy_live_record(const VectorStore& store, std::string_view id) {
  const std::optional<RecordView> record = store.parts().records.get(id);
  if (!record) return std::nullopt;
  RecordCopy copy;
  copy.vector.assign(record->vector.begin(), record->vector.end());
  // Left empty when the record has no metadata, which keeps that case distinct from an empty
  // object.
  if (record->metadata) copy.metadata = record->metadata.value();
  return copy;
}

PyObject* record_dict(std::string_view id, std::span<const float> vector,
                      const util::Json* metadata, MissingMetadata missing) {
  const RecordKeys* keys = record_keys();
  if (keys == nullptr) return nullptr;
  // The length is passed because a string_view need not end in a null byte. The bytes are decoded
  // as UTF-8, and invalid ones raise.
  Ref id_object = Ref::steal(PyUnicode_FromStringAndSize(id.data(), Py_ssize_t(id.size())));
  if (!id_object) return nullptr;
  Ref values = Ref::steal(float_list(vector));
  if (!values) return nullptr;
  Ref converted;
  if (metadata != nullptr) {
    converted = Ref::steal(json_to_pyobject(*metadata));
  } else if (missing == MissingMetadata::kEmptyDict) {
    converted = Ref::steal(PyDict_New());
  } else {
    // Takes a reference of its own to None, which the Ref gives back on return.
    converted = Ref::borrow(Py_None);
  }
  if (!converted) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  // Evaluation stops at the first failing step, leaving its exception pending.
  if (!dict || PyDict_SetItem(dict.get(), keys->id, id_object.get()) < 0 ||
      PyDict_SetItem(dict.get(), keys->vector, values.get()) < 0 ||
      PyDict_SetItem(dict.get(), keys->metadata, converted.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace vorbix::py
