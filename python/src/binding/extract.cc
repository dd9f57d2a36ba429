// Argument extractors.
// Called with the interpreter lock held.
#include "python/src/binding/extract.h"

#include <limits>
#include <string_view>

#include "python/src/binding/errors.h"
#include "python/src/binding/float32.h"
#include "python/src/binding/ndarray.h"
#include "python/src/binding/ref.h"

namespace vorbix::py {

namespace {

// Float conversion of one element, rounded to float32.
bool element_to_f32(PyObject* item, float& out) {
  // An exact float is read straight from the object, which runs no Python code and cannot fail.
  if (PyFloat_CheckExact(item)) {
    out = round_to_f32(PyFloat_AS_DOUBLE(item));
    return true;
  }
  double d = PyFloat_AsDouble(item);
  // -1.0 is both the error marker and a legitimate value, so only a pending exception tells them
  // apart.
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = round_to_f32(d);
  return true;
}

// Walks a sequence the way the sequence protocol does (length once, then
// item by item, an IndexError when it shrank meanwhile), with exact lists and
// tuples read directly. `visit(item)` returns false on failure.
template <typename Visit>
bool for_each_item(PyObject* object, Py_ssize_t& length, Visit&& visit) {
  if (PyList_CheckExact(object)) {
    // The length is fixed here, so items appended during the walk are not visited.
    length = PyList_GET_SIZE(object);
    for (Py_ssize_t i = 0; i < length; ++i) {
      // An element's conversion may run Python code that shrinks the list.
      if (i >= PyList_GET_SIZE(object)) {
        raise(PyExc_IndexError, "list index out of range");
        return false;
      }
      // The item is owned for the duration of the visit, because conversion code could remove it
      // from the list and drop the list's reference.
      Ref item = Ref::borrow(PyList_GET_ITEM(object, i));
      if (!visit(item.get())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(object)) {
    length = PyTuple_GET_SIZE(object);
    for (Py_ssize_t i = 0; i < length; ++i) {
      // A tuple cannot change size and keeps its items alive, so neither the size check nor the
      // extra reference of the list branch is needed.
      if (!visit(PyTuple_GET_ITEM(object, i))) return false;
    }
    return true;
  }
  if (!PySequence_Check(object)) {
    raise_not_sequence(object);
    return false;
  }
  length = PySequence_Size(object);
  // A negative size means that the object's length call failed and left its exception pending.
  if (length < 0) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    // A null item carries the exception of the failed lookup, such as the IndexError of a sequence
    // that shrank.
    if (!item || !visit(item.get())) return false;
  }
  return true;
}

std::optional<std::uint64_t> checked_narrow(std::optional<std::uint64_t> value, std::uint64_t max) {
  // An empty value means the earlier extraction failed. Its exception is passed on untouched.
  if (!value) return std::nullopt;
  // The limit itself is allowed: with a maximum of 255, 255 passes and 256 raises OverflowError.
  if (*value > max)
    return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return value;
}

bool is_numpy_bool(PyObject* object) {
  // The type is recognised by its full name, so NumPy need not be imported here. Both spellings of
  // the scalar's name are accepted.
  std::string_view full(Py_TYPE(object)->tp_name);
  return full == "numpy.bool" || full == "numpy.bool_";
}

}  // namespace

void raise_str_not_sequence() {
  raise(PyExc_TypeError, "'str' object cannot be read as a sequence");
}

void raise_not_sequence(PyObject* object) { raise_cast_error(object, "Sequence"); }

std::optional<std::string> extract_str(PyObject* object) {
  if (!PyUnicode_Check(object)) return raise_cast_error(object, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return std::nullopt;  // lone surrogates: UnicodeEncodeError
  return std::string(data, std::size_t(size));
}

std::optional<std::uint64_t> extract_u64(PyObject* object) {
  // Declared outside the branch because object may point at the converted integer until the value
  // has been read.
  Ref index;
  if (!PyLong_Check(object)) {
    index = Ref::steal(PyNumber_Index(object));
    if (!index) return std::nullopt;
    object = index.get();
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // The error marker equals 18446744073709551615, the largest valid 64-bit value, so the pending
  // exception decides.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return std::uint64_t(value);
}

std::optional<std::uint32_t> extract_u32(PyObject* object) {
  // Negative numbers have already failed in the 64-bit step, which leaves only the upper bound to
  // check.
  auto value = checked_narrow(extract_u64(object), std::numeric_limits<std::uint32_t>::max());
  if (!value) return std::nullopt;
  return std::uint32_t(*value);
}

std::optional<std::uint8_t> extract_u8(PyObject* object) {
  auto value = checked_narrow(extract_u64(object), std::numeric_limits<std::uint8_t>::max());
  if (!value) return std::nullopt;
  return std::uint8_t(*value);
}

bool is_bool_like(PyObject* object) { return PyBool_Check(object) || is_numpy_bool(object); }

std::optional<bool> extract_bool(PyObject* object) {
  // True is a singleton, so comparing pointers gives the value.
  if (PyBool_Check(object)) return object == Py_True;
  if (is_numpy_bool(object)) {
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return std::nullopt;
    return truth != 0;
  }
  return raise_cast_error(object, "bool");
}

std::optional<double> extract_f64(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  double d = PyFloat_AsDouble(object);
  if (d == -1.0 && PyErr_Occurred()) return std::nullopt;
  return d;
}

std::optional<float> extract_f32(PyObject* object) {
  auto d = extract_f64(object);
  if (!d) return std::nullopt;
  // A double too large for float32 becomes an infinity instead of an error: 1e39 gives positive
  // infinity.
  return round_to_f32(*d);
}

PyObject* extract_dict(PyObject* object) {
  // On a mismatch the Raised result converts to nullptr. On success no reference is added, so the
  // caller's argument must stay alive while the result is used.
  if (!PyDict_Check(object)) return raise_cast_error(object, "dict");
  return object;
}

PyObject* extract_list(PyObject* object) {
  if (!PyList_Check(object)) return raise_cast_error(object, "list");
  return object;
}

std::optional<std::vector<std::string>> extract_str_sequence(PyObject* object) {
  // A str is itself a sequence of one-character strings, so without this check "ab" would be read
  // as "a" and "b".
  if (PyUnicode_Check(object)) {
    raise_str_not_sequence();
    return std::nullopt;
  }
  // Holds the object that is actually read. It must live until the end of the function, since
  // object is redirected to it.
  Ref source = array_source(object);
  if (!source) return std::nullopt;
  object = source.get();
  std::vector<std::string> out;
  Py_ssize_t length = 0;
  bool ok = for_each_item(object, length, [&](PyObject* item) {
    auto s = extract_str(item);
    if (!s) return false;
    out.push_back(std::move(*s));
    return true;
  });
  // One bad item fails the whole call, and the strings collected so far are discarded.
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<float>> extract_f32_sequence(PyObject* object) {
  if (PyUnicode_Check(object)) {
    raise_str_not_sequence();
    return std::nullopt;
  }
  Ref source = array_source(object);
  if (!source) return std::nullopt;
  object = source.get();
  // An array of numbers gives the same floats as its elements would, without
  // a Python call per element.
  if (auto view = FloatArrayView::of(object, ArrayElements::kNumbers); view && view->ndim() == 1) {
    std::vector<float> out(std::size_t(view->extent(0)));
    for (Py_ssize_t i = 0; i < view->extent(0); ++i) out[std::size_t(i)] = view->at(i);
    return out;
  }
  // Lists, tuples and other sequences come here, as do arrays without a one-dimensional numeric
  // view. Each element is then converted separately, and the first failure ends the walk.
  std::vector<float> out;
  Py_ssize_t length = 0;
  bool ok = for_each_item(object, length, [&](PyObject* item) {
    float f;
    if (!element_to_f32(item, f)) return false;
    out.push_back(f);
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::vector<float>>> extract_f32_sequences(PyObject* object) {
  if (PyUnicode_Check(object)) {
    raise_str_not_sequence();
    return std::nullopt;
  }
  Ref source = array_source(object);
  if (!source) return std::nullopt;
  object = source.get();
  // An array is read by its rows, whatever labels the object that gave it
  // puts on them.
  if (auto view = FloatArrayView::of(object, ArrayElements::kNumbers); view && view->ndim() == 2) {
    // A 2 by 3 array gives two vectors of three floats each.
    std::vector<std::vector<float>> out(std::size_t(view->extent(0)));
    for (Py_ssize_t r = 0; r < view->extent(0); ++r) {
      auto& row = out[std::size_t(r)];
      row.resize(std::size_t(view->extent(1)));
      for (Py_ssize_t c = 0; c < view->extent(1); ++c) row[std::size_t(c)] = view->at(r, c);
    }
    return out;
  }
  std::vector<std::vector<float>> out;
  Py_ssize_t length = 0;
  bool ok = for_each_item(object, length, [&](PyObject* item) {
    // Each row goes through the one-level reader, so a str row is refused, a one-dimensional
    // numeric array row is read through its buffer, and rows may differ in length.
    auto row = extract_f32_sequence(item);
    if (!row) return false;
    out.push_back(std::move(*row));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace vorbix::py
