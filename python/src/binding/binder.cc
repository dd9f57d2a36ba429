// Argument binding, rewrapping of conversion errors and text signatures.
// Called with the interpreter lock held (keep_doc also at load time).
#include "python/src/binding/binder.h"

#include <deque>
#include <mutex>

#include "python/src/binding/errors.h"
#include "python/src/binding/ref.h"

namespace vorbix::py {

namespace {

// Counts up to the first keyword-only parameter, so (a, b, *, c) gives 2. This relies on
// keyword-only parameters coming last, which Signature::consistent() tests.
std::size_t positional_count(std::span<const Param> params) {
  std::size_t n = 0;
  while (n < params.size() && !params[n].keyword_only) ++n;
  return n;
}

}  // namespace

// `slots` must have room for params.size() entries. After a false return it may be partly filled
// and must not be used.
bool bind_arguments(std::string_view method, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  const std::size_t positional = positional_count(params);
  if (std::size_t(nargs) > positional) {
    // Picks the wording: with (a, b=None) and three arguments the message says "at most 2", with
    // (a, b) "exactly 2".
    bool all_required = true;
    for (std::size_t i = 0; i < positional; ++i)
      all_required = all_required && params[i].required();
    if (positional == 0) {
      raise_format(PyExc_TypeError, "{}() takes no positional arguments ({} given)", method, nargs);
    } else {
      raise_format(PyExc_TypeError, "{}() takes {} {} positional argument{} ({} given)", method,
                   all_required ? "exactly" : "at most", positional, positional == 1 ? "" : "s",
                   nargs);
    }
    return false;
  }
  // Writes every slot, so the caller need not clear the array and a non-null slot below reliably
  // means "already given".
  for (std::size_t i = 0; i < params.size(); ++i) {
    slots[i] = i < std::size_t(nargs) ? args[i] : nullptr;
  }
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    std::size_t index = params.size();
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
        index = i;
        break;
      }
    }
    if (index == params.size()) {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'",
                   std::string(method).c_str(), key);
      return false;
    }
    // An explicit None still counts as given here, because None turns into absent only in the last
    // loop.
    if (slots[index] != nullptr) {
      raise_format(PyExc_TypeError, "{}() got multiple values for argument '{}'", method,
                   params[index].name);
      return false;
    }
    // Keyword values follow the positional ones in `args`: with nargs 2, the second keyword's
    // value is args[3].
    slots[index] = args[nargs + k];
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (slots[i] == nullptr && params[i].required()) {
      raise_format(PyExc_TypeError, "{}() missing required argument '{}' (pos {})", method,
                   params[i].name, i + 1);
      return false;
    }
    if (slots[i] == Py_None && params[i].none_means_absent()) slots[i] = nullptr;
  }
  return true;
}

// Needs a pending exception. Subclasses of TypeError match too and come out as plain TypeError.
void rewrap_argument_error(std::string_view param) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *traceback;
  // Fetching clears the pending exception, so str() below runs with none set; normalizing makes
  // `value` an exception instance whose str() is the message.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref type_ref = Ref::steal(type), value_ref = Ref::steal(value), tb_ref = Ref::steal(traceback);
  Ref text = Ref::steal(value == nullptr ? PyUnicode_FromString("") : PyObject_Str(value));
  if (!text) return;  // the failure of str() is now the pending exception
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", std::string(param).c_str(), text.get());
}

std::string text_signature(std::string_view name, std::span<const Param> params, bool has_self) {
  std::string out(name);
  out += '(';
  bool first = true;
  auto separator = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (has_self) {
    separator();
    out += "$self";
  }
  bool star_written = false;
  for (const Param& p : params) {
    if (p.keyword_only && !star_written) {
      separator();
      out += '*';
      star_written = true;
    }
    separator();
    out += p.name;
    if (p.default_text != nullptr) {
      out += '=';
      out += p.default_text;
    }
  }
  // The interpreter looks for exactly this ending to split the signature from the docstring; with
  // any other, the signature stays part of the text.
  out += ")\n--\n\n";
  return out;
}

const char* keep_doc(std::string doc) {
  // Registrations run at load time, before any Python thread exists, but a
  // lazily created type may add docs later: guard the store anyway.
  static std::mutex mu;
  // A deque's emplace_back never moves existing elements, so pointers handed out earlier stay
  // valid; a vector could reallocate and break them, above all for short strings stored inside the
  // object.
  static std::deque<std::string> docs;  // guarded by mu; never shrinks
  std::lock_guard lock(mu);
  return docs.emplace_back(std::move(doc)).c_str();
}

}  // namespace vorbix::py
