// Read access to arrays: any object that exports a buffer (a NumPy array, a
// memoryview, an array.array), and objects that offer the array interface
// (`__array__`, as a pandas DataFrame does), read through the NumPy array
// they give. There is no compile-time NumPy dependency: the array type is
// looked up in sys.modules, and nothing imports NumPy or pandas.
// Needs the interpreter lock while a view is made and released; the data may
// be read in between as long as the exporting object stays alive.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "python/src/binding/float32.h"
#include "python/src/binding/ref.h"

namespace vorbix::py {

// numpy.ndarray when NumPy is loaded, else nullptr (borrowed; never fails).
PyObject* ndarray_type();

// Whether `object` is a NumPy array (subclasses included). Never fails.
bool is_ndarray(PyObject* object);

// What a reader reads in place of `object`: the object itself, unless it is
// neither a NumPy array, a list, a tuple nor a `str` and offers the array
// interface, in which case the NumPy array that its `__array__()` gives.
// So a DataFrame is read by its rows, as its array is, and never item by
// item through its labels. Null with the exception pending when `__array__`
// fails or gives no NumPy array.
Ref array_source(PyObject* object);

// The element types a view accepts: float32 alone (the readers whose
// float32 arrays have rules of their own), or any native number (floats,
// integers, bools), each read as the float32 nearest to its value.
enum class ArrayElements { kFloat32, kNumbers };

// A strided view of a one- or two-dimensional buffer of native numbers.
class FloatArrayView {
 public:
  // A view when `object` exports a buffer of one or two dimensions whose
  // elements `elements` accepts, in native byte order; otherwise nullopt
  // with no exception pending, and the caller takes the sequence road.
  static std::optional<FloatArrayView> of(PyObject* object, ArrayElements elements);

  FloatArrayView(FloatArrayView&& other) noexcept = default;
  FloatArrayView(const FloatArrayView&) = delete;
  FloatArrayView& operator=(const FloatArrayView&) = delete;
  FloatArrayView& operator=(FloatArrayView&&) = delete;
  ~FloatArrayView();

  // The element types a buffer's format may name.
  enum class Element { kF32, kF64, kBool, kI8, kU8, kI16, kU16, kI32, kU32, kI64, kU64 };

  int ndim() const { return view_->ndim; }
  Py_ssize_t extent(int axis) const { return view_->shape[axis]; }
  // Row-major contiguity, and contiguity in either order.
  bool c_contiguous() const;
  bool any_contiguous() const;

  // Element i of a one-dimensional view, element (row, col) of a
  // two-dimensional one, rounded to float32.
  float at(Py_ssize_t i) const { return load(static_cast<const char*>(view_->buf) + i * stride(0)); }
  float at(Py_ssize_t row, Py_ssize_t col) const {
    return load(static_cast<const char*>(view_->buf) + row * stride(0) + col * stride(1));
  }

 private:
  // The buffer is filled in place and never copied: an exporter may point its
  // shape or strides into the Py_buffer itself (array.array does). Released
  // by the destructor unless moved away.
  FloatArrayView(std::unique_ptr<Py_buffer> view, Element element)
      : view_(std::move(view)), element_(element) {}
  Py_ssize_t stride(int axis) const { return view_->strides[axis]; }
  float load(const char* p) const {
    switch (element_) {
      case Element::kF32:
        return read<float>(p);
      case Element::kF64:
        return round_to_f32(read<double>(p));
      case Element::kBool:
        return read<unsigned char>(p) != 0 ? 1.0f : 0.0f;
      case Element::kI8:
        return round_to_f32(double(read<std::int8_t>(p)));
      case Element::kU8:
        return round_to_f32(double(read<std::uint8_t>(p)));
      case Element::kI16:
        return round_to_f32(double(read<std::int16_t>(p)));
      case Element::kU16:
        return round_to_f32(double(read<std::uint16_t>(p)));
      case Element::kI32:
        return round_to_f32(double(read<std::int32_t>(p)));
      case Element::kU32:
        return round_to_f32(double(read<std::uint32_t>(p)));
      case Element::kI64:
        return round_to_f32(double(read<std::int64_t>(p)));
      case Element::kU64:
        return round_to_f32(double(read<std::uint64_t>(p)));
    }
    return 0.0f;
  }
  template <typename T>
  static T read(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  std::unique_ptr<Py_buffer> view_;
  Element element_;
};

}  // namespace vorbix::py
