// Python <-> store value conversions and the store error mapping.
// Called with the interpreter lock held and no store lock.
#include "python/src/conversions.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "python/src/binding/errors.h"
#include "python/src/binding/extract.h"
#include "python/src/binding/ndarray.h"
#include "python/src/binding/ref.h"
#include "src/vector/store/error_class.h"

namespace vorbix::py {

namespace {

using util::Json;

// Non-negative integers are stored as unsigned and only negative ones as signed, so 5 becomes
// number_unsigned and -5 becomes number_integer. json_to_pyobject handles both kinds.
Json integer_json(long long v) { return v >= 0 ? Json(std::uint64_t(v)) : Json(std::int64_t(v)); }

// JSON has no form for NaN or infinity, so those become null instead of a number that cannot be
// written out.
Json float_json(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

// Py_EnterRecursiveCall / Py_LeaveRecursiveCall as a guard: deep nesting
// raises RecursionError instead of exhausting the C stack.
class RecursionGuard {
 public:
  // When the enter call fails, Python has already set RecursionError, so a caller that sees
  // entered() false only has to return.
  RecursionGuard() : entered_(Py_EnterRecursiveCall(" while converting metadata") == 0) {}
  ~RecursionGuard() {
    // A failed enter must not be matched by a leave, or the interpreter's depth count would drift.
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// The type's name is looked up through Python calls that can fail themselves. In that case the
// text stays "unknown" and the ValueError is still raised.
Raised raise_unsupported(PyObject* object) {
  std::string name = "unknown";
  Ref type_name_object =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (type_name_object) {
    Ref text = Ref::steal(PyObject_Str(type_name_object.get()));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 != nullptr) name = utf8;
  }
  // Drops whatever the name lookup left pending, so that the ValueError below is the exception the
  // caller sees.
  PyErr_Clear();
  return raise_format(
      PyExc_ValueError,
      "Unsupported type '{}' for metadata. Supported: str, int, float, bool, None, list, dict",
      name);
}

// Converts members depth first through pyobject_to_json, which calls back here for nested dicts.
// The first failure discards the partial object and passes the pending exception up.
std::optional<Json> dict_to_json(PyObject* dict) {
  RecursionGuard recursion;
  if (!recursion.entered()) return std::nullopt;
  Json out = Json::object();
  Py_ssize_t pos = 0;
  PyObject *key_borrowed, *value_borrowed;
  while (PyDict_Next(dict, &pos, &key_borrowed, &value_borrowed)) {
    // Converting a value may run Python code that changes the dict.
    Ref key = Ref::borrow(key_borrowed), value = Ref::borrow(value_borrowed);
    // Keys are not turned into text: {1: "a"} fails with a TypeError and does not become {"1":
    // "a"}.
    if (!PyUnicode_Check(key.get())) return raise_cast_error(key.get(), "str");
    auto name = extract_str(key.get());
    if (!name) return std::nullopt;
    auto converted = pyobject_to_json(value.get());
    if (!converted) return std::nullopt;
    out[*name] = std::move(*converted);
  }
  return out;
}

std::optional<Json> list_to_json(PyObject* list) {
  RecursionGuard recursion;
  if (!recursion.entered()) return std::nullopt;
  Json out = Json::array();
  // The size is read again on each pass and the item is held by its own reference, because
  // converting an element may run Python code that shrinks the list or replaces the item.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    auto converted = pyobject_to_json(item.get());
    if (!converted) return std::nullopt;
    out.push_back(std::move(*converted));
  }
  return out;
}

// Replaces a pending ordinary exception by ValueError `message`; leaves
// KeyboardInterrupt, SystemExit and the like alone.
Raised replace_error(const char* message) {
  // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so they
  // fail this match and stay pending. The empty result still tells the caller that the call
  // failed.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return {};
  PyErr_Clear();
  return raise(PyExc_ValueError, message);
}

// The rows of a 2-D view as float vectors.
std::vector<FloatVector> rows_of(const FloatArrayView& view) {
  // Needs a view with two dimensions, which the callers check first. The values are copied, so the
  // result does not depend on the array after the view is gone.
  std::vector<FloatVector> rows(std::size_t(view.extent(0)));
  for (Py_ssize_t r = 0; r < view.extent(0); ++r) {
    FloatVector& row = rows[std::size_t(r)];
    row.resize(std::size_t(view.extent(1)));
    for (Py_ssize_t c = 0; c < view.extent(1); ++c) row[std::size_t(c)] = view.at(r, c);
  }
  return rows;
}

constexpr char kQueryMessage[] = "query must be a list of floats or 1D numpy array (dtype=float32)";
constexpr char kBatchMessage[] = "queries must be a 2D numpy array or list of lists";
constexpr char kNotContiguous2d[] = "2D array must be contiguous";
constexpr char kEmbeddingMessage[] =
    "embedding_fn must return a 2D numpy array or list of lists of floats";

}  // namespace

// The order of the tests decides the result, since Python types overlap: a value is taken by the
// first branch that accepts it, and the numeric attempts are tried and undone one after the other.
std::optional<Json> pyobject_to_json(PyObject* object) {
  if (object == Py_None) return Json(nullptr);
  // Must come before the integer test: bool is a subclass of int, so True would otherwise be
  // stored as 1.
  if (is_bool_like(object)) {
    auto b = extract_bool(object);
    if (!b) return std::nullopt;
    return Json(*b);
  }
  if (PyUnicode_Check(object)) {
    auto s = extract_str(object);
    if (!s) return std::nullopt;
    return Json(std::move(*s));
  }
  // Exact types first: they take the same branch as the general tests below
  // without raising and discarding an exception on the way.
  if (PyFloat_CheckExact(object)) return float_json(PyFloat_AS_DOUBLE(object));
  if (PyDict_CheckExact(object)) return dict_to_json(object);
  if (PyList_CheckExact(object)) return list_to_json(object);

  // -1 is both a valid value and the error mark, so only a pending exception tells them apart. An
  // int too large for long, such as 2**63 where long has 64 bits, fails here and is stored by the
  // float branch as 9223372036854775808.0.
  long v = PyLong_AsLong(object);
  if (!(v == -1 && PyErr_Occurred())) return integer_json(v);
  // The failed integer attempt must be cleared before the next call, or a genuine -1.0 below would
  // look like an error.
  PyErr_Clear();
  // Accepts float subclasses and objects with __float__. An int beyond the range of double, such
  // as 10**400, fails here too and ends as an unsupported type.
  double d = PyFloat_AsDouble(object);
  if (!(d == -1.0 && PyErr_Occurred())) return float_json(d);
  PyErr_Clear();
  // Reached by subclasses of dict, and below by subclasses of list, which the exact tests above
  // let through.
  if (PyDict_Check(object)) return dict_to_json(object);
  if (PyList_Check(object)) return list_to_json(object);
  return raise_unsupported(object);
}

KeyCache::~KeyCache() {
  // Gives back the one reference that get() kept per entry, so the cache must be destroyed with
  // the interpreter lock held.
  for (auto& entry : entries_) Py_DECREF(entry.second);
}

PyObject* KeyCache::get(std::string_view key) {
  // A linear search is enough because kCapacity bounds the number of entries.
  for (auto& [text, object] : entries_) {
    if (text == key) {
      Py_INCREF(object);
      return object;
    }
  }
  PyObject* made = PyUnicode_FromStringAndSize(key.data(), Py_ssize_t(key.size()));
  // Returns a failed or uncached string as it is: the single reference made above then belongs to
  // the caller.
  if (made == nullptr || entries_.size() >= kCapacity) return made;
  // The second reference is the cache's own; the first one goes to the caller.
  Py_INCREF(made);
  entries_.emplace_back(std::string(key), made);
  return made;
}

// Builds the value recursively and returns a new reference. When a nested value fails, the Ref
// around the half-filled container releases it together with the items already placed in it.
PyObject* json_to_pyobject(const Json& value, KeyCache* keys) {
  switch (value.type()) {
    case Json::value_t::null:
      Py_RETURN_NONE;
    case Json::value_t::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // Example: 9223372036854775807 stays an int, while 9223372036854775808 becomes a float.
      if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return PyFloat_FromDouble(static_cast<double>(u));
      }
      return PyLong_FromUnsignedLongLong(u);
    }
    case Json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<std::int64_t>());
    case Json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
    }
    case Json::value_t::array: {
      Ref list = Ref::steal(PyList_New(Py_ssize_t(value.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const Json& element : value) {
        PyObject* item = json_to_pyobject(element, keys);
        if (item == nullptr) return nullptr;
        // PyList_SET_ITEM takes over the item's reference, so the item is not wrapped in a Ref.
        // Slots not yet filled are null, which list deallocation accepts.
        PyList_SET_ITEM(list.get(), i++, item);
      }
      return list.release();
    }
    case Json::value_t::object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, element] : value.items()) {
        Ref item = Ref::steal(json_to_pyobject(element, keys));
        if (!item) return nullptr;
        Ref name = Ref::steal(keys != nullptr ? keys->get(key)
                                              : PyUnicode_FromStringAndSize(key.data(),
                                                                            Py_ssize_t(key.size())));
        // PyDict_SetItem takes its own references, so name and item release theirs at the end of
        // each pass.
        if (!name || PyDict_SetItem(dict.get(), name.get(), item.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    default:
      return raise(internal_error_type(), "JSON value of an unexpected kind");
  }
}

std::optional<FloatVector> extract_query_vector(PyObject* object) {
  Ref source = array_source(object);
  if (!source) return replace_error(kQueryMessage);
  // From here on object is the array or the original object, kept alive by source until the
  // function returns.
  object = source.get();
  {
    // The view lives only in this block, so it is gone before the sequence reader runs. An input
    // that gives no one-dimensional float32 view falls through to that reader.
    auto view = FloatArrayView::of(object, ArrayElements::kFloat32);
    if (view && view->ndim() == 1) {
      if (!view->c_contiguous()) {
        // Raised directly, so this message reaches the user instead of kQueryMessage.
        return raise(PyExc_ValueError, "Invalid numpy array: The given array is not contiguous");
      }
      FloatVector out(std::size_t(view->extent(0)));
      for (Py_ssize_t i = 0; i < view->extent(0); ++i) out[std::size_t(i)] = view->at(i);
      return out;
    }
  }
  auto out = extract_f32_sequence(object);
  if (!out) return replace_error(kQueryMessage);
  return out;
}

std::optional<std::vector<FloatVector>> extract_multi_vector_query(PyObject* object) {
  Ref source = array_source(object);
  if (!source) return std::nullopt;
  object = source.get();
  {
    auto view = FloatArrayView::of(object, ArrayElements::kFloat32);
    if (view && view->ndim() == 2) {
      if (!view->any_contiguous()) return raise(PyExc_ValueError, kNotContiguous2d);
      return rows_of(*view);
    }
  }
  // Only a list, or a subclass of it, is accepted here; a tuple of rows is rejected.
  if (!PyList_Check(object)) {
    return raise(PyExc_ValueError, "multi-vector query must be a 2D numpy array or list of lists");
  }
  std::vector<FloatVector> out;
  // Size and item are fetched anew on each pass, since reading a row may run Python code that
  // changes the outer list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(object, i));
    auto row = extract_f32_sequence(item.get());
    if (!row) return std::nullopt;
    out.push_back(std::move(*row));
  }
  return out;
}

std::optional<std::vector<FloatVector>> extract_batch_queries(PyObject* object) {
  Ref source = array_source(object);
  if (!source) return replace_error(kBatchMessage);
  object = source.get();
  {
    auto view = FloatArrayView::of(object, ArrayElements::kFloat32);
    if (view && view->ndim() == 2) {
      if (!view->any_contiguous()) return raise(PyExc_ValueError, kNotContiguous2d);
      return rows_of(*view);
    }
  }
  // Covers input without a two-dimensional float32 view. Unlike the multi-vector reader, this one
  // replaces the error of a bad row by the batch message.
  auto out = extract_f32_sequences(object);
  if (!out) return replace_error(kBatchMessage);
  return out;
}

// The result is checked against the number of texts on both roads, array and sequence, so a caller
// can pair vector i with text i. Row lengths are not compared here.
std::optional<std::vector<FloatVector>> call_embedding_fn(PyObject* embedding_fn,
                                                          std::span<const std::string> texts) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(texts.size())));
  if (!list) return std::nullopt;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = PyUnicode_FromStringAndSize(texts[i].data(), Py_ssize_t(texts[i].size()));
    if (text == nullptr) return std::nullopt;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), text);
  }
  Ref returned = Ref::steal(PyObject_CallOneArg(embedding_fn, list.get()));
  // The user's own exception is passed on before any replace_error call can touch it.
  if (!returned) return std::nullopt;
  Ref result = array_source(returned.get());
  if (!result) return replace_error(kEmbeddingMessage);

  const std::size_t n = texts.size();
  {
    auto view = FloatArrayView::of(result.get(), ArrayElements::kFloat32);
    if (view && view->ndim() == 2) {
      // The count is tested before the layout and before copying: three texts and an array of two
      // rows give "returned 2 vectors for 3 documents".
      if (std::size_t(view->extent(0)) != n) {
        return raise_format(PyExc_ValueError, "embedding_fn returned {} vectors for {} documents",
                            view->extent(0), n);
      }
      if (!view->any_contiguous()) {
        return raise(PyExc_ValueError, "embedding_fn returned non-contiguous array");
      }
      return rows_of(*view);
    }
  }
  auto vectors = extract_f32_sequences(result.get());
  if (!vectors) return replace_error(kEmbeddingMessage);
  if (vectors->size() != n) {
    return raise_format(PyExc_ValueError, "embedding_fn returned {} vectors for {} documents",
                        vectors->size(), n);
  }
  return vectors;
}

double distance_to_score(double distance, Metric metric) {
  switch (metric.value()) {
    case Metric::L2:
      return 1.0 / (1.0 + distance);
    case Metric::Cosine:
      return 1.0 - distance;
    case Metric::InnerProduct:
      return -distance;
  }
  return -distance;
}

PyObject* hit_dict(std::string_view id, float distance, PyObject* metadata, Metric metric) {
  // Takes ownership before anything else can fail, so every later exit releases the metadata.
  Ref metadata_object = Ref::steal(metadata);
  if (!metadata_object) return nullptr;
  // Interned once: every hit dict uses the same key objects.
  static PyObject* const kKeys[] = {
      PyUnicode_InternFromString("id"), PyUnicode_InternFromString("distance"),
      PyUnicode_InternFromString("score"), PyUnicode_InternFromString("metadata")};
  for (PyObject* key : kKeys) {
    if (key == nullptr) return raise(PyExc_MemoryError, "cannot create hit keys");
  }
  // Widened once, so the distance shown and the score come from the same double. The float 0.1
  // therefore appears in Python as 0.10000000149011612.
  const double d = distance;
  // The order must match kKeys, because the loop below pairs the two by index.
  Ref values[] = {
      Ref::steal(PyUnicode_FromStringAndSize(id.data(), Py_ssize_t(id.size()))),
      Ref::steal(PyFloat_FromDouble(d)),
      Ref::steal(PyFloat_FromDouble(distance_to_score(d, metric))),
      std::move(metadata_object),
  };
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (int i = 0; i < 4; ++i) {
    // Creation failures are caught here, one value at a time, with the exception of the failed
    // call still pending.
    if (!values[i] || PyDict_SetItem(dict.get(), kKeys[i], values[i].get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* hit_to_py(std::string_view id, float distance, const Json& metadata, Metric metric,
                    KeyCache* keys) {
  // A failed metadata conversion needs no test here: hit_dict returns nullptr for it and leaves
  // the exception in place.
  return hit_dict(id, distance, json_to_pyobject(metadata, keys), metric);
}

PyObject* convert_error(std::string_view message) {
  return raise(classify_store_error(message) == PyErrorClass::kValueError ? PyExc_ValueError
                                                                          : PyExc_RuntimeError,
               message);
}

}  // namespace vorbix::py
