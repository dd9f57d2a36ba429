// NumPy array access through the buffer protocol.
// Called with the interpreter lock held.
#include "python/src/binding/ndarray.h"

#include <bit>
#include <string_view>

namespace vorbix::py {

namespace {

// The type is cached once found: NumPy cannot be unloaded from a process.
PyObject* g_ndarray = nullptr;

std::optional<FloatKind> native_float_kind(const char* format, Py_ssize_t itemsize) {
  if (format == nullptr) return std::nullopt;
  std::string_view f(format);
  if (!f.empty() &&
      (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little) ||
       (f[0] == '>' && std::endian::native == std::endian::big))) {
    f.remove_prefix(1);
  }
  if (f == "f" && itemsize == 4) return FloatKind::kF32;
  if (f == "d" && itemsize == 8) return FloatKind::kF64;
  return std::nullopt;
}

}  // namespace

PyObject* ndarray_type() {
  if (g_ndarray != nullptr) return g_ndarray;
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* numpy = PyDict_GetItemString(modules, "numpy");  // borrowed, no error set
  if (numpy == nullptr) return nullptr;
  PyObject* type = PyObject_GetAttrString(numpy, "ndarray");
  if (type == nullptr || !PyType_Check(type)) {
    Py_XDECREF(type);
    PyErr_Clear();
    return nullptr;
  }
  g_ndarray = type;  // keeps the reference
  return g_ndarray;
}

bool is_ndarray(PyObject* object) {
  PyObject* type = ndarray_type();
  return type != nullptr && PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type));
}

std::optional<FloatArrayView> FloatArrayView::of(PyObject* object, bool allow_f64) {
  if (!is_ndarray(object)) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(object, &view, PyBUF_RECORDS_RO) != 0) {
    // Arrays that cannot export a buffer (object dtype and the like) are
    // read element by element instead.
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<FloatKind> kind = native_float_kind(view.format, view.itemsize);
  if (!kind || (*kind == FloatKind::kF64 && !allow_f64) || view.ndim < 1 || view.ndim > 2 ||
      view.strides == nullptr) {
    PyBuffer_Release(&view);
    return std::nullopt;
  }
  return FloatArrayView(view, *kind);
}

FloatArrayView::FloatArrayView(FloatArrayView&& other) noexcept
    : view_(other.view_), kind_(other.kind_), owned_(other.owned_) {
  other.owned_ = false;
}

FloatArrayView::~FloatArrayView() {
  if (owned_) PyBuffer_Release(&view_);
}

bool FloatArrayView::c_contiguous() const { return PyBuffer_IsContiguous(&view_, 'C') != 0; }

bool FloatArrayView::any_contiguous() const { return PyBuffer_IsContiguous(&view_, 'A') != 0; }

}  // namespace vorbix::py
