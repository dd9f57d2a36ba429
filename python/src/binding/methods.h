// Entry wrappers: the C functions the interpreter calls for methods,
// module functions, properties and type slots, and the table entries that
// point to them. Each wrapper checks the receiver, binds and converts every
// argument before the body runs, borrows the receiver, runs the body, and
// turns an escaping C++ exception into the internal-error exception after
// the body's guards have released their locks.
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/src/binding/binder.h"
#include "python/src/binding/borrow.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/object.h"

namespace vorbix::py {

// What a body may take instead of `Self&` when it needs more than the value:
// the receiver object itself, or the borrow (to give it back while waiting,
// see StoreLockGuard::acquire_with_gil_borrowed).
template <typename Self>
struct Call {
  Self& self;
  PyObject* object;  // borrowed receiver
  BorrowGuard& borrow;
};

namespace arg {

// An instance of an exposed class (the `other` of a merge): the body gets
// the instance, borrowed from the caller, and borrows it itself.
template <Exposed Self>
struct Object {
  using Value = Instance<Self>*;
  static std::optional<Value> convert(PyObject* o) {
    Instance<Self>* instance = as_instance<Self>(o);
    if (instance == nullptr) {
      raise_cast_error(o, Self::kClassName);
      return std::nullopt;
    }
    return instance;
  }
};

}  // namespace arg

namespace detail {

template <typename F>
struct BodyTraits;
template <typename R, typename S, typename... A>
struct BodyTraits<R (*)(S&, A...)> {
  using Self = S;
  static constexpr bool kTakesCall = false;
};
template <typename R, typename S, typename... A>
struct BodyTraits<R (*)(Call<S>&, A...)> {
  using Self = S;
  static constexpr bool kTakesCall = true;
};

template <auto Body, typename Self, typename... V>
decltype(auto) invoke_body(Instance<Self>* instance, PyObject* object, BorrowGuard& borrow,
                           V&&... values) {
  if constexpr (BodyTraits<decltype(Body)>::kTakesCall) {
    Call<Self> call{instance->value(), object, borrow};
    return Body(call, std::forward<V>(values)...);
  } else {
    return Body(instance->value(), std::forward<V>(values)...);
  }
}

template <typename Sig>
struct SignatureTraits;
template <typename... Cs>
struct SignatureTraits<Signature<Cs...>> {
  using Values = std::tuple<typename Cs::Value...>;
  template <std::size_t I>
  using Converter = std::tuple_element_t<I, std::tuple<Cs...>>;
};

// Binds and converts every argument of `Sig`, in parameter order, then calls
// fn(values...). Returns nullptr with the exception of the first failure.
template <auto& Sig, typename Fn>
PyObject* bind_and_call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Fn&& fn) {
  using S = std::remove_cvref_t<decltype(Sig)>;
  using Traits = SignatureTraits<S>;
  static_assert(Sig.consistent(), "parameter defaults and converters disagree");
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> PyObject* {
    PyObject* slots[S::kSize + 1];
    if (!bind_arguments(Sig.name, Sig.params, args, nargs, kwnames, slots)) return nullptr;
    typename Traits::Values values;
    bool ok = (convert_argument<typename Traits::template Converter<I>>(
                   Sig.params[I].name, slots[I], std::get<I>(values)) &&
               ...);
    if (!ok) return nullptr;
    return fn(std::get<I>(std::move(values))...);
  }(std::make_index_sequence<S::kSize>{});
}

template <auto& Sig, auto Body, Borrow Mode>
PyObject* fastcall_method(PyObject* object, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  using Self = typename BodyTraits<decltype(Body)>::Self;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Instance<Self>* instance = receiver<Self>(object, Sig.name);
    if (instance == nullptr) return nullptr;
    return bind_and_call<Sig>(args, nargs, kwnames, [&](auto&&... values) -> PyObject* {
      auto borrow = BorrowGuard::acquire(instance->borrow, Mode);
      if (!borrow) return nullptr;
      return invoke_body<Body>(instance, object, *borrow, std::move(values)...);
    });
  });
}

template <auto Body, Borrow Mode, const char* Name>
PyObject* noargs_method(PyObject* object, PyObject*) {
  using Self = typename BodyTraits<decltype(Body)>::Self;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Instance<Self>* instance = receiver<Self>(object, Name);
    if (instance == nullptr) return nullptr;
    auto borrow = BorrowGuard::acquire(instance->borrow, Mode);
    if (!borrow) return nullptr;
    return invoke_body<Body>(instance, object, *borrow);
  });
}

template <auto& Sig, auto Body>
PyObject* fastcall_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return bind_and_call<Sig>(args, nargs, kwnames, [&](auto&&... values) -> PyObject* {
      return Body(std::move(values)...);
    });
  });
}

template <auto Getter>
PyObject* getter_slot(PyObject* object, void*) {
  using Self = typename BodyTraits<decltype(Getter)>::Self;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Instance<Self>* instance = receiver<Self>(object, "property");
    if (instance == nullptr) return nullptr;
    auto borrow = BorrowGuard::acquire(instance->borrow, Borrow::kShared);
    if (!borrow) return nullptr;
    return invoke_body<Getter>(instance, object, *borrow);
  });
}

// The new value is converted first (parameter "value"), then the receiver
// is borrowed; Setter returns false with an exception set on failure.
template <typename C, auto Setter, Borrow Mode>
int setter_slot(PyObject* object, PyObject* value, void*) {
  using Self = typename BodyTraits<decltype(Setter)>::Self;
  return guarded<int>(-1, [&]() -> int {
    if (value == nullptr) {
      raise(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    Instance<Self>* instance = receiver<Self>(object, "property");
    if (instance == nullptr) return -1;
    typename C::Value converted{};
    if (!convert_argument<C>("value", value, converted)) return -1;
    auto borrow = BorrowGuard::acquire(instance->borrow, Mode);
    if (!borrow) return -1;
    return invoke_body<Setter>(instance, object, *borrow, std::move(converted)) ? 0 : -1;
  });
}

template <auto Body>
Py_ssize_t length_slot_fn(PyObject* object) {
  using Self = typename BodyTraits<decltype(Body)>::Self;
  return guarded<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    auto* instance = reinterpret_cast<Instance<Self>*>(object);
    auto borrow = BorrowGuard::acquire(instance->borrow, Borrow::kShared);
    if (!borrow) return -1;
    return invoke_body<Body>(instance, object, *borrow);
  });
}

template <auto Body>
int bool_slot_fn(PyObject* object) {
  using Self = typename BodyTraits<decltype(Body)>::Self;
  return guarded<int>(-1, [&]() -> int {
    auto* instance = reinterpret_cast<Instance<Self>*>(object);
    auto borrow = BorrowGuard::acquire(instance->borrow, Borrow::kShared);
    if (!borrow) return -1;
    return invoke_body<Body>(instance, object, *borrow);
  });
}

template <typename C, auto Body, const char* Param>
int contains_slot_fn(PyObject* object, PyObject* item) {
  using Self = typename BodyTraits<decltype(Body)>::Self;
  return guarded<int>(-1, [&]() -> int {
    auto* instance = reinterpret_cast<Instance<Self>*>(object);
    typename C::Value converted{};
    if (!convert_argument<C>(Param, item, converted)) return -1;
    auto borrow = BorrowGuard::acquire(instance->borrow, Borrow::kShared);
    if (!borrow) return -1;
    return invoke_body<Body>(instance, object, *borrow, std::move(converted));
  });
}

template <auto Body, Borrow Mode>
PyObject* object_slot_fn(PyObject* object) {
  using Self = typename BodyTraits<decltype(Body)>::Self;
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* instance = reinterpret_cast<Instance<Self>*>(object);
    auto borrow = BorrowGuard::acquire(instance->borrow, Mode);
    if (!borrow) return nullptr;
    return invoke_body<Body>(instance, object, *borrow);
  });
}

template <typename Fn>
PyCFunction as_cfunction(Fn* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace detail

// A method with parameters (fast call with keywords). Body: PyObject*(Self&
// or Call<Self>&, converted values...), returning a new reference or nullptr
// with an exception set.
template <auto& Sig, auto Body, Borrow Mode = Borrow::kShared>
PyMethodDef method(const char* doc) {
  return {Sig.name, detail::as_cfunction(&detail::fastcall_method<Sig, Body, Mode>),
          METH_FASTCALL | METH_KEYWORDS,
          keep_doc(text_signature(Sig.name, Sig.params, /*has_self=*/true) + doc)};
}

// A method without parameters. `Name` is a static char array holding the
// method's name.
template <const char* Name, auto Body, Borrow Mode = Borrow::kShared>
PyMethodDef method_noargs(const char* doc) {
  return {Name, detail::as_cfunction(&detail::noargs_method<Body, Mode, Name>), METH_NOARGS,
          keep_doc(text_signature(Name, {}, /*has_self=*/true) + doc)};
}

// A module-level function. Body: PyObject*(converted values...).
template <auto& Sig, auto Body>
PyMethodDef function(const char* doc) {
  return {Sig.name, detail::as_cfunction(&detail::fastcall_function<Sig, Body>),
          METH_FASTCALL | METH_KEYWORDS,
          keep_doc(text_signature(Sig.name, Sig.params, /*has_self=*/false) + doc)};
}

// A get-only property: assigning to it raises the interpreter's
// AttributeError. Getter: PyObject*(Self&).
template <auto Getter>
PyGetSetDef readonly_property(const char* name, const char* doc) {
  return {name, &detail::getter_slot<Getter>, nullptr, doc, nullptr};
}

// A get-and-set property; deleting it raises AttributeError "can't delete
// attribute". Setter: bool(Self& or Call<Self>&, C::Value).
template <auto Getter, typename C, auto Setter, Borrow Mode = Borrow::kExclusive>
PyGetSetDef property(const char* name, const char* doc) {
  return {name, &detail::getter_slot<Getter>, &detail::setter_slot<C, Setter, Mode>, doc, nullptr};
}

// Type slots. Length: Py_ssize_t(Self&), -1 with an exception on failure.
template <auto Body>
PyType_Slot length_slot() {
  return {Py_mp_length, reinterpret_cast<void*>(&detail::length_slot_fn<Body>)};
}
// Truth value: int(Self&), 0/1 or -1 with an exception.
template <auto Body>
PyType_Slot bool_slot() {
  return {Py_nb_bool, reinterpret_cast<void*>(&detail::bool_slot_fn<Body>)};
}
// Membership: int(Self&, C::Value); the operand is converted as parameter
// `Param`.
template <typename C, auto Body, const char* Param>
PyType_Slot contains_slot() {
  return {Py_sq_contains, reinterpret_cast<void*>(&detail::contains_slot_fn<C, Body, Param>)};
}
// Iteration: PyObject*(Self& or Call<Self>&).
template <auto Body>
PyType_Slot iter_slot() {
  return {Py_tp_iter, reinterpret_cast<void*>(&detail::object_slot_fn<Body, Borrow::kShared>)};
}
// Iteration step: PyObject*(...), nullptr without an exception at the end.
template <auto Body, Borrow Mode = Borrow::kShared>
PyType_Slot iternext_slot() {
  return {Py_tp_iternext, reinterpret_cast<void*>(&detail::object_slot_fn<Body, Mode>)};
}

}  // namespace vorbix::py
