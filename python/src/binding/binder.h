// The argument binder: parameter specs, binding of fast-call arguments to
// them, typed conversion of each argument and the text-signature header of a
// method's docstring.
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "python/src/binding/extract.h"

namespace vorbix::py {

// One parameter. `default_text` is the default as Python source, written
// into the text signature: nullptr for a required parameter; "None" for one
// where None means "not given"; any other literal ("0", "10", "'both'") for a
// parameter whose None is an ordinary (and as a rule failing) value.
struct Param {
  const char* name;
  const char* default_text = nullptr;
  bool keyword_only = false;

  constexpr bool required() const { return default_text == nullptr; }
  constexpr bool none_means_absent() const {
    return default_text != nullptr && std::string_view(default_text) == "None";
  }
};

constexpr Param required(const char* name) { return {name, nullptr, false}; }
constexpr Param optional(const char* name, const char* default_text = "None") {
  return {name, default_text, false};
}
constexpr Param keyword_only(const char* name, const char* default_text = "None") {
  return {name, default_text, true};
}

// Binds positional and keyword arguments to `params`: slots[i] receives the
// borrowed argument object of parameter i, or nullptr when it was not given
// (None counts as not given where the default is None). A surplus
// positional argument, an unknown keyword, a parameter given twice or a
// missing required argument raises TypeError naming `method`.
bool bind_arguments(std::string_view method, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// Rewraps a pending TypeError as TypeError "argument '{param}': {message}".
// Any other pending exception (OverflowError, UnicodeEncodeError, ...) is
// left as it is.
void rewrap_argument_error(std::string_view param);

// "name($self, a, b=None, *, c=None)\n--\n\n": the header from which the
// interpreter's signature introspection reads a built-in's parameters.
std::string text_signature(std::string_view name, std::span<const Param> params, bool has_self);

// A docstring that lives as long as the process (method tables point to it).
const char* keep_doc(std::string doc);

// Argument converters: `Value` is the C++ type the body receives, `convert`
// returns nullopt with an exception pending.
namespace arg {

struct Any {
  using Value = PyObject*;  // borrowed from the caller
  static std::optional<Value> convert(PyObject* o) { return o; }
};
struct Str {
  using Value = std::string;
  static std::optional<Value> convert(PyObject* o) { return extract_str(o); }
};
struct U64 {
  using Value = std::uint64_t;
  static std::optional<Value> convert(PyObject* o) { return extract_u64(o); }
};
struct U32 {
  using Value = std::uint32_t;
  static std::optional<Value> convert(PyObject* o) { return extract_u32(o); }
};
struct Bool {
  using Value = bool;
  static std::optional<Value> convert(PyObject* o) { return extract_bool(o); }
};
struct F64 {
  using Value = double;
  static std::optional<Value> convert(PyObject* o) { return extract_f64(o); }
};
struct F32 {
  using Value = float;
  static std::optional<Value> convert(PyObject* o) { return extract_f32(o); }
};
struct Dict {
  using Value = PyObject*;  // borrowed
  static std::optional<Value> convert(PyObject* o) {
    PyObject* dict = extract_dict(o);
    if (dict == nullptr) return std::nullopt;
    return dict;
  }
};
struct List {
  using Value = PyObject*;  // borrowed
  static std::optional<Value> convert(PyObject* o) {
    PyObject* list = extract_list(o);
    if (list == nullptr) return std::nullopt;
    return list;
  }
};
struct StrSeq {
  using Value = std::vector<std::string>;
  static std::optional<Value> convert(PyObject* o) { return extract_str_sequence(o); }
};
struct F32Seq {
  using Value = std::vector<float>;
  static std::optional<Value> convert(PyObject* o) { return extract_f32_sequence(o); }
};
struct F32Seqs {
  using Value = std::vector<std::vector<float>>;
  static std::optional<Value> convert(PyObject* o) { return extract_f32_sequences(o); }
};

// Marks a parameter that may be left out; the body receives an empty
// optional when it was not given.
template <typename C>
struct Opt {
  using Inner = C;
  using Value = std::optional<typename C::Value>;
};

template <typename C>
struct IsOpt : std::false_type {};
template <typename C>
struct IsOpt<Opt<C>> : std::true_type {};

}  // namespace arg

// Converts one bound argument with converter C, rewrapping a TypeError with
// the parameter's name. `object` is nullptr for an absent optional argument.
template <typename C>
bool convert_argument(std::string_view param, PyObject* object, typename C::Value& out) {
  if constexpr (arg::IsOpt<C>::value) {
    if (object == nullptr) {
      out.reset();
      return true;
    }
    auto value = C::Inner::convert(object);
    if (!value) {
      rewrap_argument_error(param);
      return false;
    }
    out.emplace(std::move(*value));
    return true;
  } else {
    auto value = C::convert(object);
    if (!value) {
      rewrap_argument_error(param);
      return false;
    }
    out = std::move(*value);
    return true;
  }
}

// A method's or function's name and parameters, with one converter per
// parameter.
template <typename... Cs>
struct Signature {
  static constexpr std::size_t kSize = sizeof...(Cs);
  const char* name;
  std::array<Param, sizeof...(Cs)> params;

  // Optional converters go with parameters that have a default, and
  // keyword-only parameters come last.
  consteval bool consistent() const {
    constexpr bool kOptional[] = {arg::IsOpt<Cs>::value..., false};
    bool seen_keyword_only = false;
    for (std::size_t i = 0; i < kSize; ++i) {
      if (kOptional[i] == params[i].required()) return false;
      if (seen_keyword_only && !params[i].keyword_only) return false;
      seen_keyword_only = seen_keyword_only || params[i].keyword_only;
    }
    return true;
  }
};

}  // namespace vorbix::py
