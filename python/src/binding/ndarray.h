// Read access to NumPy float arrays through the buffer protocol, without a
// compile-time NumPy dependency: the array type is looked up in sys.modules,
// so when NumPy was never imported nothing is an array.
// Needs the interpreter lock while a view is made and released; the data may
// be read in between as long as the exporting object stays alive.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "python/src/binding/float32.h"

namespace vorbix::py {

// numpy.ndarray when NumPy is loaded, else nullptr (borrowed; never fails).
PyObject* ndarray_type();

// Whether `object` is a NumPy array (subclasses included). Never fails.
bool is_ndarray(PyObject* object);

enum class FloatKind { kF32, kF64 };

// A strided view of a NumPy array of native-byte-order floats.
class FloatArrayView {
 public:
  // A view when `object` is a NumPy array exporting float32 (or, with
  // `allow_f64`, float64) elements in native byte order; otherwise nullopt
  // with no exception pending, and the caller takes the sequence road.
  static std::optional<FloatArrayView> of(PyObject* object, bool allow_f64);

  FloatArrayView(FloatArrayView&& other) noexcept;
  FloatArrayView(const FloatArrayView&) = delete;
  FloatArrayView& operator=(const FloatArrayView&) = delete;
  FloatArrayView& operator=(FloatArrayView&&) = delete;
  ~FloatArrayView();

  int ndim() const { return view_.ndim; }
  Py_ssize_t extent(int axis) const { return view_.shape[axis]; }
  FloatKind kind() const { return kind_; }
  // Row-major contiguity, and contiguity in either order.
  bool c_contiguous() const;
  bool any_contiguous() const;

  // Element i of a one-dimensional view, element (row, col) of a
  // two-dimensional one, rounded to float32 when the array holds float64.
  float at(Py_ssize_t i) const { return load(static_cast<const char*>(view_.buf) + i * stride(0)); }
  float at(Py_ssize_t row, Py_ssize_t col) const {
    return load(static_cast<const char*>(view_.buf) + row * stride(0) + col * stride(1));
  }

 private:
  FloatArrayView(const Py_buffer& view, FloatKind kind) : view_(view), kind_(kind) {}
  Py_ssize_t stride(int axis) const { return view_.strides[axis]; }
  float load(const char* p) const {
    if (kind_ == FloatKind::kF32) {
      float v;
      std::memcpy(&v, p, sizeof v);
      return v;
    }
    double d;
    std::memcpy(&d, p, sizeof d);
    return round_to_f32(d);
  }

  Py_buffer view_;
  FloatKind kind_;
  bool owned_ = true;
};

}  // namespace vorbix::py
