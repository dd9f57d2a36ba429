// Test functions of `_vorbix_binding_test` over the value conversions, the
// error mapping and the filter translation.
// Every function runs with the interpreter lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/module.h"
#include "python/src/binding/ref.h"
#include "python/src/conversions.h"
#include "python/src/conversions_hits.h"
#include "python/src/filters.h"
#include "src/types/metric.h"
#include "src/util/json.h"

namespace vorbix::py::testing {
namespace {

using util::Json;

// Tells unsigned, signed and float numbers apart, because a Python int read back looks the same
// whichever integer kind the conversion chose. A kind without a case of its own comes out as
// "other".
const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_unsigned:
      return "unsigned";
    case Json::value_t::number_integer:
      return "signed";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

// Builds a list of lists of Python floats. Each float is widened to double, so a value stored as
// 0.1f reads back as 0.10000000149011612, and tests have to compare with a tolerance or with
// values a float holds exactly.
PyObject* vectors_to_py(const std::vector<FloatVector>& vectors) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const FloatVector& v : vectors) {
    Ref row = Ref::steal(PyList_New(0));
    if (!row) return nullptr;
    for (float f : v) {
      Ref x = Ref::steal(PyFloat_FromDouble(f));
      // PyList_Append adds its own reference, so the Ref goes on owning `x` and drops it at the
      // end of the turn. On an early return the Refs free the row and the outer list.
      if (!x || PyList_Append(row.get(), x.get()) < 0) return nullptr;
    }
    if (PyList_Append(out.get(), row.get()) < 0) return nullptr;
  }
  return out.release();
}

// (kind of the top-level JSON value, the value converted back to Python).
constexpr Signature<arg::Any> kToJson{"to_json", {required("value")}};
PyObject* to_json(PyObject* value) {
  auto json = pyobject_to_json(value);
  if (!json) return nullptr;
  // "N" hands the new reference over to the tuple. If the conversion back returned null,
  // Py_BuildValue returns null as well and the exception already set stays.
  return Py_BuildValue("(sN)", kind_name(*json), json_to_pyobject(*json));
}

constexpr Signature<arg::Str> kFromJson{"from_json", {required("text")}};
PyObject* from_json(std::string text) {
  auto json = util::json_parse(text);
  // A text that does not parse raises ValueError with the parser's message.
  if (!json) return raise(PyExc_ValueError, json.error().message);
  return json_to_pyobject(*json);
}

constexpr Signature<arg::Any> kQueryVector{"query_vector", {required("query")}};
PyObject* query_vector(PyObject* query) {
  auto v = extract_query_vector(query);
  if (!v) return nullptr;
  // The single vector is wrapped in a list of one, so that vectors_to_py can do the conversion.
  Ref rows = Ref::steal(vectors_to_py({*v}));
  if (!rows) return nullptr;
  // PyList_GET_ITEM only lends the row. A reference of its own has to be taken before `rows` goes
  // out of scope, or the row would be freed along with the outer list.
  return Ref::borrow(PyList_GET_ITEM(rows.get(), 0)).release();
}

constexpr Signature<arg::Any> kMultiVectorQuery{"multi_vector_query", {required("query")}};
PyObject* multi_vector_query(PyObject* query) {
  auto v = extract_multi_vector_query(query);
  // A failed extraction returns null, which passes the extractor's exception on.
  return v ? vectors_to_py(*v) : nullptr;
}

constexpr Signature<arg::Any> kBatchQueries{"batch_queries", {required("queries")}};
PyObject* batch_queries(PyObject* queries) {
  auto v = extract_batch_queries(queries);
  return v ? vectors_to_py(*v) : nullptr;
}

constexpr Signature<arg::Any, arg::StrSeq> kEmbed{"embed", {required("fn"), required("texts")}};
PyObject* embed(PyObject* fn, std::vector<std::string> texts) {
  auto v = call_embedding_fn(fn, texts);
  return v ? vectors_to_py(*v) : nullptr;
}

constexpr Signature<arg::Str> kStoreError{"raise_store_error", {required("message")}};
// Feeds any message straight to convert_error, so a test can check how it is mapped without
// needing a store that fails that way.
PyObject* raise_store_error(std::string message) { return convert_error(message); }

// The element type given to results_to_py, which reads a hit through these member names; renaming
// one breaks that call.
struct Hit {
  std::string id;
  float distance;
  Json metadata;
};

// hits: a list of (id, distance, metadata) tuples; metric: a metric name.
constexpr Signature<arg::List, arg::Str> kHits{"hits", {required("hits"), required("metric")}};
PyObject* hits(PyObject* list, std::string metric_name) {
  // The metric is checked first, so an unknown name raises ValueError even when the list is
  // malformed too.
  auto metric = Metric::parse(metric_name);
  if (!metric) return raise(PyExc_ValueError, metric.error());
  std::vector<Hit> out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const char* id;
    float distance;
    PyObject* metadata;
    // All three outputs are borrowed from the tuple or plain copies: `id` points into the Python
    // string, `distance` is narrowed to float, and `metadata` carries no reference to release.
    if (!PyArg_ParseTuple(PyList_GET_ITEM(list, i), "sfO", &id, &distance, &metadata)) {
      return nullptr;
    }
    auto json = pyobject_to_json(metadata);
    if (!json) return nullptr;
    // The id is copied into a std::string here, so the row no longer depends on the Python
    // string's buffer.
    out.push_back({id, distance, std::move(*json)});
  }
  return results_to_py(std::span<const Hit>(out), *metric);
}

// hits: (id, distance) or (id, distance, metadata) tuples, copied the way a
// search copies them out of the store and converted back; a hit without
// metadata stands for a record that has none.
constexpr Signature<arg::List, arg::Str> kCopiedHits{"copied_hits",
                                                     {required("hits"), required("metric")}};
PyObject* copied_hits(PyObject* list, std::string metric_name) {
  auto metric = Metric::parse(metric_name);
  if (!metric) return raise(PyExc_ValueError, metric.error());
  HitCopy copy;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const char* id;
    float distance;
    // Must start as null: for a tuple of two items PyArg_ParseTuple leaves the optional output
    // untouched, and the null is how the code below knows that metadata was left out. An explicit
    // None is not null and is converted like any other value.
    PyObject* metadata = nullptr;
    if (!PyArg_ParseTuple(PyList_GET_ITEM(list, i), "sf|O", &id, &distance, &metadata)) {
      return nullptr;
    }
    std::optional<Json> json;
    if (metadata != nullptr) {
      json = pyobject_to_json(metadata);
      if (!json) return nullptr;
    }
    // `json` ends with this turn of the loop, so the pointer is good only for the duration of the
    // call. Null marks a hit without metadata.
    copy.add(id, distance, json ? &*json : nullptr);
  }
  KeyCache keys;
  // Python objects are made only after all hits have been copied, with one key cache for the whole
  // call.
  return copy.to_py(*metric, &keys);
}

// The tree as nested tuples: ("Eq", field, value), ("In", field, [values]),
// ("And", [children]), ("Not", child), ...
PyObject* filter_to_py(const MetadataFilter& filter);

// Shared by And and Or. It and filter_to_py call each other, hence the declaration above, and the
// recursion goes as deep as the filter is nested. A node without children gives ("And", []).
PyObject* children_to_py(const char* name, const std::vector<MetadataFilter>& children) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const MetadataFilter& child : children) {
    Ref c = Ref::steal(filter_to_py(child));
    if (!c || PyList_Append(list.get(), c.get()) < 0) return nullptr;
  }
  // "O" adds a reference, which is right because `list` still releases its own. With "N" the tuple
  // and the Ref would both release the same one.
  return Py_BuildValue("(sO)", name, list.get());
}

PyObject* filter_to_py(const MetadataFilter& filter) {
  using F = MetadataFilter;
  // The chain is resolved at compile time for each node type. The last branch takes whatever the
  // others leave and treats it as Not, so a new node type needs its own branch above it.
  return std::visit(
      [](const auto& node) -> PyObject* {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, F::Eq> || std::is_same_v<T, F::Ne>) {
          // "s#" takes a pointer and a length, so the field may contain zero bytes. The length is
          // passed as Py_ssize_t, which is what PY_SSIZE_T_CLEAN, defined before Python.h is
          // included, stands for.
          return Py_BuildValue("(ss#N)", std::is_same_v<T, F::Eq> ? "Eq" : "Ne", node.field.data(),
                               Py_ssize_t(node.field.size()), json_to_pyobject(node.value));
        } else if constexpr (std::is_same_v<T, F::Gt> || std::is_same_v<T, F::Gte> ||
                             std::is_same_v<T, F::Lt> || std::is_same_v<T, F::Lte>) {
          const char* name = std::is_same_v<T, F::Gt>    ? "Gt"
                             : std::is_same_v<T, F::Gte> ? "Gte"
                             : std::is_same_v<T, F::Lt>  ? "Lt"
                                                         : "Lte";
          // The bound goes out as a double, so a whole number such as 5 reads back as 5.0.
          return Py_BuildValue("(ss#d)", name, node.field.data(), Py_ssize_t(node.field.size()),
                               node.threshold);
        } else if constexpr (std::is_same_v<T, F::In>) {
          Ref values = Ref::steal(PyList_New(0));
          if (!values) return nullptr;
          for (const Json& v : node.values) {
            Ref item = Ref::steal(json_to_pyobject(v));
            if (!item || PyList_Append(values.get(), item.get()) < 0) return nullptr;
          }
          return Py_BuildValue("(ss#O)", "In", node.field.data(), Py_ssize_t(node.field.size()),
                               values.get());
        } else if constexpr (std::is_same_v<T, F::Contains>) {
          return Py_BuildValue("(ss#s#)", "Contains", node.field.data(),
                               Py_ssize_t(node.field.size()), node.substring.data(),
                               Py_ssize_t(node.substring.size()));
        } else if constexpr (std::is_same_v<T, F::And>) {
          return children_to_py("And", node.children);
        } else if constexpr (std::is_same_v<T, F::Or>) {
          return children_to_py("Or", node.children);
        } else {
          // The recursive call returns a new reference that "N" hands to the tuple; a null from
          // the child makes this result null too.
          return Py_BuildValue("(sN)", "Not", filter_to_py(node.child()));
        }
      },
      filter.node());
}

constexpr Signature<arg::Dict> kParseFilter{"parse_filter", {required("filter")}};
PyObject* parse_filter_py(PyObject* dict) {
  auto filter = parse_filter(dict);
  return filter ? filter_to_py(*filter) : nullptr;
}

// Python function objects keep pointers to their PyMethodDef, so the table needs static lifetime
// and must not move.
PyMethodDef kDefs[] = {
    function<kToJson, &to_json>("(JSON kind, value read back) of a metadata value."),
    function<kFromJson, &from_json>("A JSON text converted to Python."),
    function<kQueryVector, &query_vector>("extract_query_vector."),
    function<kMultiVectorQuery, &multi_vector_query>("extract_multi_vector_query."),
    function<kBatchQueries, &batch_queries>("extract_batch_queries."),
    function<kEmbed, &embed>("call_embedding_fn."),
    function<kStoreError, &raise_store_error>("Raises a store error through convert_error."),
    function<kHits, &hits>("results_to_py over (id, distance, metadata) tuples."),
    function<kCopiedHits, &copied_hits>("Hits through the search's copy of store hits."),
    function<kParseFilter, &parse_filter_py>("The translated filter as nested tuples."),
};

const bool kRegistered = [] {
  // The ten functions take the orders 10 to 19, in the order of the table. That leaves 0 to 3 to
  // the exports that probe.cc registers for the same module.
  int order = 10;
  for (PyMethodDef& def : kDefs) register_module_function("_vorbix_binding_test", order++, &def);
  return true;
}();

}  // namespace
}  // namespace vorbix::py::testing
