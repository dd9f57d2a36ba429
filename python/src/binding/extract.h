// Argument extractors: Python objects to plain C++ values.
// Each returns nullopt with a Python exception pending on failure: a TypeError
// for a value of the wrong type (which the argument binder rewraps as
// "argument '{}': {}"), an OverflowError for an integer out of range, and
// whatever else the interpreter raised (UnicodeEncodeError, ...) unchanged.
// All need the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorbix::py {

// A `str` (subclasses included), as UTF-8.
std::optional<std::string> extract_str(PyObject* object);

// Unsigned integers through __index__: a float or other non-integer gives a
// TypeError, a negative or too large integer an OverflowError.
std::optional<std::uint64_t> extract_u64(PyObject* object);
std::optional<std::uint32_t> extract_u32(PyObject* object);
std::optional<std::uint8_t> extract_u8(PyObject* object);

// A Python bool or a NumPy boolean scalar (read through its truth value); an
// int such as 1 is not a bool.
bool is_bool_like(PyObject* object);
std::optional<bool> extract_bool(PyObject* object);

// The interpreter's float conversion (float, int, __float__, __index__).
std::optional<double> extract_f64(PyObject* object);
std::optional<float> extract_f32(PyObject* object);

// A `dict` / `list` (subclasses included): the argument itself (borrowed),
// or nullptr with the exception set.
PyObject* extract_dict(PyObject* object);
PyObject* extract_list(PyObject* object);

// Refusal of a `str` where a sequence is expected, and of an object that is
// not a sequence: TypeErrors.
void raise_str_not_sequence();
void raise_not_sequence(PyObject* object);

// The three sequence readers below read an object that offers the array
// interface (a pandas DataFrame, Series or Index) as the NumPy array it
// gives (array_source, ndarray.h), and an array of numbers (any buffer
// exporter) through its buffer: by position, never through the object's
// labels. Every other object is read through the sequence protocol.

// A sequence of `str`; a `str` itself is refused.
std::optional<std::vector<std::string>> extract_str_sequence(PyObject* object);

// A sequence of numbers, each rounded to float32; a `str` is refused. Elements
// fail with the interpreter's float conversion error.
std::optional<std::vector<float>> extract_f32_sequence(PyObject* object);

// A sequence of number sequences, a two-dimensional array by its rows; a
// `str` is refused at either level.
std::optional<std::vector<std::vector<float>>> extract_f32_sequences(PyObject* object);

}  // namespace vorbix::py
