// The sparse vector methods of `VectorDatabase` (enable_sparse, has_sparse,
// set_sparse, set_hybrid_sparse, sparse_search) and the reading of sparse
// vectors from Python. Arguments are converted with the interpreter lock
// held and before any store lock; sparse_search releases the interpreter
// lock around its shared-locked search, the others keep it throughout.
#include "python/src/sparse.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/extract.h"
#include "python/src/binding/float32.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/ref.h"
#include "python/src/binding/registry.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/filters.h"
#include "python/src/store_access.h"

namespace vorbix::py {

namespace {

using Pair = std::pair<uint32_t, float>;

// A dimension through the integer protocol: the interpreter's TypeError for a
// non-integer and OverflowError beyond 64 bits, then the u32 range.
bool read_dimension(PyObject* object, uint32_t& out) {
  // PyLong_AsLongLong returns -1 both for the integer -1 and for a failure, so only a pending
  // exception marks the failure. A real -1 goes on to the range test and raises the OverflowError
  // there.
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return false;
  // The comparison is made in 64 bits, before the narrowing cast: 4294967295 passes, while
  // 4294967296 is refused instead of wrapping to dimension 0.
  if (value < 0 || value > (long long)std::numeric_limits<uint32_t>::max()) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = uint32_t(value);
  return true;
}

// A weight through the float protocol, rounded to float32.
bool read_weight(PyObject* object, float& out) {
  auto value = extract_f64(object);
  if (!value) return false;
  out = round_to_f32(*value);
  return true;
}

// Appends one pair per dict entry, in the dict's iteration order. On failure `pairs` keeps the
// entries read so far and the exception stays set; parse_sparse_vector then drops the vector with
// its own return.
bool read_dict_pairs(PyObject* dict, std::vector<Pair>& pairs) {
  pairs.reserve(std::size_t(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject *key_borrowed, *value_borrowed;
  while (PyDict_Next(dict, &pos, &key_borrowed, &value_borrowed)) {
    // A key's __index__ or a value's __float__ may change the dict.
    Ref key = Ref::borrow(key_borrowed), value = Ref::borrow(value_borrowed);
    Pair pair;
    // The key is converted before its weight, so an entry with both wrong reports the key's error.
    if (!read_dimension(key.get(), pair.first) || !read_weight(value.get(), pair.second)) {
      return false;
    }
    pairs.push_back(pair);
  }
  return true;
}

// Every item of a sequence as a dimension; exact lists and tuples are read
// directly, anything else through the sequence protocol.
bool read_dimensions(PyObject* sequence, std::vector<uint32_t>& out) {
  // Shared by all three ways of reading below: converts one item and appends it, or returns false
  // with the exception set and `out` left as it was.
  auto take = [&](PyObject* item) {
    uint32_t dimension;
    if (!read_dimension(item, dimension)) return false;
    out.push_back(dimension);
    return true;
  };
  if (PyList_CheckExact(sequence)) {
    out.reserve(std::size_t(PyList_GET_SIZE(sequence)));
    // An item's __index__ may shrink the list meanwhile.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sequence); ++i) {
      // The list lends its item only. The extra reference keeps the item alive if its own
      // __index__ removes it from the list.
      Ref item = Ref::borrow(PyList_GET_ITEM(sequence, i));
      if (!take(item.get())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(sequence)) {
    out.reserve(std::size_t(PyTuple_GET_SIZE(sequence)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sequence); ++i) {
      // No extra reference is taken here, unlike for the list: a tuple keeps its items for as long
      // as it lives.
      if (!take(PyTuple_GET_ITEM(sequence, i))) return false;
    }
    return true;
  }
  // The length is asked for once, and a negative one means that an exception is set. A sequence
  // that shrinks during the loop fails in PySequence_GetItem instead of giving a shorter result,
  // and items added meanwhile are not read.
  const Py_ssize_t length = PySequence_Size(sequence);
  if (length < 0) return false;
  out.reserve(std::size_t(length));
  for (Py_ssize_t i = 0; i < length; ++i) {
    // PySequence_GetItem returns a new reference, which the Ref takes over; a null one carries the
    // exception of the failed access.
    Ref item = Ref::steal(PySequence_GetItem(sequence, i));
    if (!item || !take(item.get())) return false;
  }
  return true;
}

}  // namespace

std::optional<SparseVector> parse_sparse_vector(PyObject* indices_or_dict,
                                                const std::optional<std::vector<float>>& values) {
  std::vector<Pair> pairs;
  if (PyDict_Check(indices_or_dict)) {
    if (!read_dict_pairs(indices_or_dict, pairs)) return std::nullopt;
  } else if (PyUnicode_Check(indices_or_dict)) {
    // A str also passes PySequence_Check, so this branch has to come before the sequence branch.
    // Otherwise "12" would be read as the items "1" and "2", and an empty str as an empty list of
    // dimensions.
    raise_str_not_sequence();
    return std::nullopt;
  } else if (PySequence_Check(indices_or_dict)) {
    std::vector<uint32_t> indices;
    // The dimensions are read before `values` is looked at, so a bad dimension is reported ahead
    // of missing weights or a length mismatch.
    if (!read_dimensions(indices_or_dict, indices)) return std::nullopt;
    if (!values) {
      return raise(PyExc_ValueError,
                   "values required when indices is a list. Use set_sparse(id, indices, values, "
                   "metadata) or set_sparse(id, {dim: weight}, metadata)");
    }
    // The pairing loop below indexes `values` by positions of `indices`, so this test keeps it in
    // bounds: 3 indices with 2 values stop here and never reach (*values)[2].
    if (values->size() != indices.size()) {
      return raise_format(PyExc_ValueError,
                          "indices and values must have the same length: {} vs {}", indices.size(),
                          values->size());
    }
    pairs.reserve(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) pairs.emplace_back(indices[i], (*values)[i]);
  } else {
    raise_not_sequence(indices_or_dict);
    return std::nullopt;
  }
  // Both input forms meet here as plain pairs, so the ordering and the handling of duplicates are
  // the same for a dict and for a list with values.
  auto vector = SparseVector::from_pairs(pairs);
  if (!vector) {
    convert_error(vector.error().message);
    return std::nullopt;
  }
  return std::move(*vector);
}

PyObject* scored_rows(std::span<const SearchResult> hits) {
  // Interned once: every row uses the same key objects.
  static PyObject* const kKeys[] = {PyUnicode_InternFromString("id"),
                                    PyUnicode_InternFromString("score"),
                                    PyUnicode_InternFromString("metadata")};
  for (PyObject* key : kKeys) {
    // Tested on each call because the array is filled only once, by the first call; a null key
    // must not reach PyDict_SetItem.
    if (key == nullptr) return raise(PyExc_MemoryError, "cannot create row keys");
  }
  Ref rows = Ref::steal(PyList_New(Py_ssize_t(hits.size())));
  if (!rows) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const SearchResult& hit = hits[i];
    // The values stand in the order of kKeys, since the loop below joins them by position. The
    // score is the distance with its sign turned: a hit at distance -2.5 gets the score 2.5, so
    // ascending distances read as descending scores.
    Ref values[] = {
        Ref::steal(PyUnicode_FromStringAndSize(hit.id.data(), Py_ssize_t(hit.id.size()))),
        Ref::steal(PyFloat_FromDouble(double(-hit.distance))),
        Ref::steal(json_to_pyobject(hit.metadata)),
    };
    Ref row = Ref::steal(PyDict_New());
    if (!row) return nullptr;
    for (int j = 0; j < 3; ++j) {
      // PyDict_SetItem takes references of its own, so those in `values` are still dropped at the
      // end of the round. An early return also frees `rows`, whose unfilled slots are null, which
      // a list allows when it is destroyed.
      if (!values[j] || PyDict_SetItem(row.get(), kKeys[j], values[j].get()) < 0) return nullptr;
    }
    // PyList_SET_ITEM takes over the reference, hence the release(). It does not drop an old item,
    // which is right only because each slot of the new list is filled once.
    PyList_SET_ITEM(rows.get(), Py_ssize_t(i), row.release());
  }
  return rows.release();
}

namespace {

// The record metadata of a sparse write: {} when none was given.
std::optional<util::Json> record_metadata(std::optional<PyObject*> metadata) {
  if (!metadata) return util::Json::object();
  return pyobject_to_json(*metadata);
}

// Runs `write` on the store under the exclusive lock; a store error is
// raised after the lock is released.
template <typename Write>
PyObject* write_exclusive(VectorDatabase& db, Write&& write) {
  // Only an empty optional means failure. Work that returns nothing, or a StoreResult<void>, comes
  // back as an engaged std::monostate, so success needs no value of its own.
  if (!with_store<kWrite>(db.inner, write)) return nullptr;
  Py_RETURN_NONE;
}

// ---- enable_sparse / has_sparse -------------------------------------------------

constexpr char kEnableSparseName[] = "enable_sparse";

PyObject* enable_sparse(VectorDatabase& db) {
  return write_exclusive(db, [](VectorStore& store) { store.enable_sparse(); });
}

// A named array because the name is passed to method_noargs as a template argument, which a string
// literal cannot be for a pointer or reference parameter.
constexpr char kHasSparseName[] = "has_sparse";

PyObject* has_sparse(VectorDatabase& db) {
  // Two answers are kept apart: an empty optional is a store that could not be reached, with the
  // exception set, while an engaged false is the ordinary answer False.
  const std::optional<bool> present =
      with_store<kRead>(db.inner, [](const VectorStore& store) { return store.has_sparse(); });
  if (!present) return nullptr;
  return PyBool_FromLong(*present ? 1 : 0);
}

// ---- set_sparse / set_hybrid_sparse ---------------------------------------------

constexpr Signature<arg::Str, arg::Any, arg::Opt<arg::F32Seq>, arg::Opt<arg::Dict>> kSetSparse{
    "set_sparse",
    {required("id"), required("indices_or_dict"), optional("values"), optional("metadata")}};

// The store is reached first, so that an unusable handle is reported before any Python code of the
// arguments runs. Vector and metadata are then converted completely before write_exclusive takes
// the lock, so a bad argument leaves the store unchanged.
PyObject* set_sparse(VectorDatabase& db, std::string id, PyObject* indices_or_dict,
                     std::optional<std::vector<float>> values, std::optional<PyObject*> metadata) {
  if (reach_store(db.inner) == nullptr) return nullptr;
  std::optional<SparseVector> vector = parse_sparse_vector(indices_or_dict, values);
  if (!vector) return nullptr;
  std::optional<util::Json> json = record_metadata(metadata);
  if (!json) return nullptr;
  // The lambda may capture by reference and move the metadata out because with_store runs it at
  // most once, before this call returns.
  return write_exclusive(
      db, [&](VectorStore& store) { return store.set_sparse(id, *vector, std::move(*json)); });
}

constexpr Signature<arg::Str, arg::F32Seq, arg::Any, arg::Opt<arg::F32Seq>, arg::Opt<arg::Dict>>
    kSetHybridSparse{"set_hybrid_sparse",
                     {required("id"), required("vector"), required("indices_or_dict"),
                      optional("values"), optional("metadata")}};

// Follows the steps of set_sparse; the dense vector arrives already converted through the
// signature. Both vectors go to the store in one call under one exclusive lock, so no other user
// of the lock sees one without the other.
PyObject* set_hybrid_sparse(VectorDatabase& db, std::string id, std::vector<float> vector,
                            PyObject* indices_or_dict, std::optional<std::vector<float>> values,
                            std::optional<PyObject*> metadata) {
  if (reach_store(db.inner) == nullptr) return nullptr;
  std::optional<SparseVector> sparse = parse_sparse_vector(indices_or_dict, values);
  if (!sparse) return nullptr;
  std::optional<util::Json> json = record_metadata(metadata);
  if (!json) return nullptr;
  return write_exclusive(db, [&](VectorStore& store) {
    return store.set_hybrid_sparse(id, vector, *sparse, std::move(*json));
  });
}

// ---- sparse_search ----------------------------------------------------------------

constexpr Signature<arg::Any, arg::Opt<arg::F32Seq>, arg::Opt<arg::U64>, arg::Opt<arg::Dict>>
    kSparseSearch{
        "sparse_search",
        {required("indices_or_dict"), optional("values"), optional("k", "10"), optional("filter")}};

PyObject* sparse_search(VectorDatabase& db, PyObject* indices_or_dict,
                        std::optional<std::vector<float>> values, std::optional<uint64_t> k_arg,
                        std::optional<PyObject*> filter) {
  if (reach_store(db.inner) == nullptr) return nullptr;
  // Must agree with the default "10" written in kSparseSearch.
  const uint64_t k = k_arg.value_or(10);
  // Tested before the query is read, so k = 0 is reported even when the query is malformed too.
  if (k == 0) return raise(PyExc_ValueError, "k must be greater than 0");
  std::optional<SparseVector> query = parse_sparse_vector(indices_or_dict, values);
  if (!query) return nullptr;
  // Stays empty when no filter was given, and the store then receives a null pointer. A filter
  // that fails to translate ends the call instead of searching unfiltered.
  std::optional<MetadataFilter> translated;
  if (filter) {
    translated = parse_filter(*filter);
    if (!translated) return nullptr;
  }
  // The interpreter lock is free while this lambda runs, so it uses only the converted query, k
  // and filter and no Python object. The rows are built after with_store has returned, with the
  // interpreter lock held again.
  const auto hits = with_store<kReadWithoutGil>(db.inner, [&](const VectorStore& store) {
    return store.sparse_search(*query, k, translated ? &*translated : nullptr);
  });
  // Empty only on failure; a search that finds nothing gives an engaged, empty result and so an
  // empty list.
  if (!hits) return nullptr;
  return scored_rows(*hits);
}

// The registration is a side effect of initializing this constant, which happens when the module's
// static objects are set up. Each entry ties a name or signature to its function at compile time,
// so a signature's arguments must keep the order of the function's parameters after `db`.
const bool kSparseMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method_noargs<kEnableSparseName, &enable_sparse>(
            "Gives the database a sparse vector index (nothing when it has one)."),
        method_noargs<kHasSparseName, &has_sparse>(
            "Whether the database has a sparse vector index."),
        method<kSetSparse, &set_sparse>(
            "Stores the sparse vector of a record ({dim: weight}, or indices with values) and "
            "replaces its metadata ({} when none is given); a new id becomes a record with an "
            "all-zero dense vector."),
        method<kSetHybridSparse, &set_hybrid_sparse>(
            "Stores a record's dense vector and its sparse vector together."),
        method<kSparseSearch, &sparse_search>(
            "The k records whose sparse vectors have the largest dot product with the query, as "
            "dicts with 'id', 'score' and 'metadata', highest score first."),
    },
    {},
    {},
});

}  // namespace

}  // namespace vorbix::py
