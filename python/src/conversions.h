// Conversions between Python objects and store values: metadata to and from
// JSON, query vectors, multi-vector queries and batches (lists or float32
// NumPy arrays), the embedding function call, search hits to dicts and store
// errors to exceptions.
// Stateless; every function needs the interpreter lock and no store lock.
// A failing function returns nullopt / nullptr with a Python exception set
// and leaves nothing half built.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/types/metric.h"
#include "src/util/json.h"

namespace vorbix::py {

using FloatVector = std::vector<float>;

// Python object to JSON, for metadata values, filter operands and edge
// metadata. Tested in order: None; bool or NumPy bool; str; integer through
// __index__ (a signed 64-bit value); float conversion (non-finite gives
// null); dict with str keys (else TypeError "'{}' object cannot be cast as
// 'str'"); list; anything else fails with ValueError "Unsupported type '{}'
// for metadata. Supported: str, int, float, bool, None, list, dict".
std::optional<util::Json> pyobject_to_json(PyObject* object);

// The key strings of one conversion run: metadata keys repeat from hit to
// hit, and a reused key object also keeps its hash. Holds at most kCapacity
// keys (later ones are made fresh each time); the references go with it.
class KeyCache {
 public:
  KeyCache() = default;
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;
  ~KeyCache();

  // A new reference to the str for `key`; nullptr with an exception set.
  PyObject* get(std::string_view key);

 private:
  static constexpr std::size_t kCapacity = 32;
  std::vector<std::pair<std::string, PyObject*>> entries_;
};

// Pauses the cyclic garbage collector for a conversion loop that runs no
// Python code: the loop's container allocations would otherwise trigger
// collections that find nothing to free. Restores the previous state.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// JSON to a new Python object. Objects come back as dicts with their keys in
// ascending order; an unsigned integer above the signed 64-bit range becomes
// the nearest float. With `keys`, dict keys come from that cache.
PyObject* json_to_pyobject(const util::Json& value, KeyCache* keys = nullptr);

// The four readers of vectors below take an object that offers the array
// interface (a pandas DataFrame or Series) as the NumPy array that its
// `__array__()` gives, and read that array as they read any NumPy array.

// One query vector: a 1-D native float32 NumPy array (which must be
// contiguous) is copied as it is; anything else is read as a sequence of
// numbers, any failure becoming ValueError "query must be a list of floats or
// 1D numpy array (dtype=float32)".
std::optional<FloatVector> extract_query_vector(PyObject* object);

// The token vectors of a multi-vector query: the rows of a 2-D float32 array
// (contiguous in either order), or one vector per element of a list, whose
// element conversion errors propagate unchanged.
std::optional<std::vector<FloatVector>> extract_multi_vector_query(PyObject* object);

// A batch of query vectors: the rows of a 2-D float32 array, or a sequence of
// number sequences (failures become ValueError "queries must be a 2D numpy
// array or list of lists"). Lengths are not compared here.
std::optional<std::vector<FloatVector>> extract_batch_queries(PyObject* object);

// Calls the user's embedding function once with a list of the texts and
// returns one vector per text. An exception raised by the call propagates
// unchanged; a result of the wrong shape, type or count fails with
// ValueError.
std::optional<std::vector<FloatVector>> call_embedding_fn(PyObject* embedding_fn,
                                                          std::span<const std::string> texts);

// The score of a hit: 1/(1+d) under L2, 1-d under Cosine, -d under
// InnerProduct.
double distance_to_score(double distance, Metric metric);

// One search hit dict {"id", "distance", "score", "metadata"}, keys in that
// order, around an already converted metadata object, which it takes over
// (nullptr, from a failed conversion, gives nullptr).
PyObject* hit_dict(std::string_view id, float distance, PyObject* metadata, Metric metric);

// One search hit dict {"id", "distance", "score", "metadata"}, keys in that
// order.
PyObject* hit_to_py(std::string_view id, float distance, const util::Json& metadata, Metric metric,
                    KeyCache* keys = nullptr);

// A list of search hit dicts, in the order given. Hit has `id`, `distance`
// and `metadata` (a util::Json).
template <typename Hit>
PyObject* results_to_py(std::span<const Hit> hits, Metric metric, KeyCache* keys = nullptr) {
  PyObject* list = PyList_New(Py_ssize_t(hits.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    PyObject* dict = hit_to_py(hits[i].id, hits[i].distance, hits[i].metadata, metric, keys);
    if (dict == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, Py_ssize_t(i), dict);
  }
  return list;
}

// Raises a store error as ValueError or RuntimeError, chosen by the
// substrings of its message, with the message unchanged; returns nullptr.
PyObject* convert_error(std::string_view message);

}  // namespace vorbix::py
