// Reading sparse vectors from their Python forms (a dict of dimension to
// weight, or a sequence of dimensions with a separate list of weights), and
// the result rows of the sparse searches.
// Needs the interpreter lock and no store lock (the reading may run Python
// code through __index__ and __float__).
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <vector>

#include "src/vector/sparse/vector.h"
#include "src/vector/store/vector_store.h"

namespace vorbix::py {

// `indices_or_dict` as a sparse vector. A dict (subclasses too) is read in
// its own order and `values` is ignored; a sequence of dimensions pairs with
// `values`, which must then be given and of the same length. Dimensions go
// through the integer protocol and must lie in 0..4294967295 (else
// OverflowError); weights through the float protocol, rounded to float32.
// The pairs are then sorted stably, the first of equal dimensions kept, and
// a kept non-finite weight fails as a store error (RuntimeError). Returns
// nullopt with the exception of the first failure.
std::optional<SparseVector> parse_sparse_vector(PyObject* indices_or_dict,
                                                const std::optional<std::vector<float>>& values);

// The rows of a sparse or hybrid sparse search: dicts {"id", "score",
// "metadata"} in hit order, "score" being the negated distance. A new list,
// or nullptr with an exception set.
PyObject* scored_rows(std::span<const SearchResult> hits);

}  // namespace vorbix::py
