// Array access through the buffer protocol and the array interface.
// Called with the interpreter lock held.
#include "python/src/binding/ndarray.h"

#include <bit>
#include <string_view>

#include "python/src/binding/errors.h"

namespace vorbix::py {

namespace {

using Element = FloatArrayView::Element;

// The type is cached once found: NumPy cannot be unloaded from a process.
PyObject* g_ndarray = nullptr;

std::optional<Element> signed_of(Py_ssize_t itemsize) {
  switch (itemsize) {
    case 1:
      return Element::kI8;
    case 2:
      return Element::kI16;
    case 4:
      return Element::kI32;
    case 8:
      return Element::kI64;
    default:
      return std::nullopt;
  }
}

std::optional<Element> unsigned_of(Py_ssize_t itemsize) {
  switch (itemsize) {
    case 1:
      return Element::kU8;
    case 2:
      return Element::kU16;
    case 4:
      return Element::kU32;
    case 8:
      return Element::kU64;
    default:
      return std::nullopt;
  }
}

// The element type a buffer format names (the struct module's letters), when
// it is a native-order number; the item size decides the width.
std::optional<Element> native_element(const char* format, Py_ssize_t itemsize) {
  if (format == nullptr) return std::nullopt;
  std::string_view f(format);
  if (!f.empty() &&
      (f[0] == '@' || f[0] == '=' || (f[0] == '<' && std::endian::native == std::endian::little) ||
       (f[0] == '>' && std::endian::native == std::endian::big))) {
    f.remove_prefix(1);
  }
  if (f.size() != 1) return std::nullopt;
  switch (f[0]) {
    case 'f':
      return itemsize == 4 ? std::optional(Element::kF32) : std::nullopt;
    case 'd':
      return itemsize == 8 ? std::optional(Element::kF64) : std::nullopt;
    case '?':
      return itemsize == 1 ? std::optional(Element::kBool) : std::nullopt;
    case 'b':
    case 'h':
    case 'i':
    case 'l':
    case 'q':
    case 'n':
      return signed_of(itemsize);
    case 'B':
    case 'H':
    case 'I':
    case 'L':
    case 'Q':
    case 'N':
      return unsigned_of(itemsize);
    default:
      return std::nullopt;
  }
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

Ref array_source(PyObject* object) {
  if (PyList_Check(object) || PyTuple_Check(object) || PyUnicode_Check(object) ||
      is_ndarray(object)) {
    return Ref::borrow(object);
  }
  // Interned once, like the interpreter's own special method names.
  static PyObject* const kArray = PyUnicode_InternFromString("__array__");
  if (kArray == nullptr) {
    raise(PyExc_MemoryError, "cannot create the name __array__");
    return {};
  }
  // Looked up on the type, as special methods are: an instance attribute
  // that a proxy's __getattr__ invents makes no array.
  if (!PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), kArray)) {
    return Ref::borrow(object);
  }
  Ref array = Ref::steal(PyObject_CallMethodNoArgs(object, kArray));
  if (!array) return {};
  if (!is_ndarray(array.get())) {
    raise(PyExc_TypeError, "object __array__ method not producing an array");
    return {};
  }
  return array;
}

std::optional<FloatArrayView> FloatArrayView::of(PyObject* object, ArrayElements elements) {
  if (!PyObject_CheckBuffer(object)) return std::nullopt;
  auto storage = std::make_unique<Py_buffer>();
  if (PyObject_GetBuffer(object, storage.get(), PyBUF_RECORDS_RO) != 0) {
    // Exporters that cannot give a strided buffer of plain items (object
    // arrays and the like) are read element by element instead.
    PyErr_Clear();
    return std::nullopt;
  }
  FloatArrayView view(std::move(storage), Element::kF32);
  std::optional<Element> element = native_element(view.view_->format, view.view_->itemsize);
  if (!element || (elements == ArrayElements::kFloat32 && *element != Element::kF32) ||
      view.ndim() < 1 || view.ndim() > 2 || view.view_->strides == nullptr) {
    return std::nullopt;
  }
  view.element_ = *element;
  return view;
}

FloatArrayView::~FloatArrayView() {
  if (view_) PyBuffer_Release(view_.get());
}

bool FloatArrayView::c_contiguous() const { return PyBuffer_IsContiguous(view_.get(), 'C') != 0; }

bool FloatArrayView::any_contiguous() const {
  return PyBuffer_IsContiguous(view_.get(), 'A') != 0;
}

}  // namespace vorbix::py
