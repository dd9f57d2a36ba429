// hybrid_sparse_search: one query of a dense and a sparse vector, both
// rankings fused by the store. Arguments are read with the interpreter lock
// held; a due graph build runs with it held too; the store search runs with
// it released under the shared store lock.
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/registry.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/filters.h"
#include "python/src/sparse.h"
#include "python/src/store_access.h"
#include "src/vector/sparse/vector.h"

namespace vorbix::py {

namespace {

// The types follow the order of the function's parameters after the database. The default texts
// "10" and "0.5" have to agree with the value_or calls in the function, which supply the values
// used.
constexpr Signature<arg::Any, arg::Any, arg::Opt<arg::F32Seq>, arg::Opt<arg::U64>,
                    arg::Opt<arg::F32>, arg::Opt<arg::Dict>>
    kHybridSparseSearch{
        "hybrid_sparse_search",
        {required("query_vector"), required("sparse_indices_or_dict"), optional("sparse_values"),
         optional("k", "10"), optional("alpha", "0.5"), optional("filter")}};

PyObject* hybrid_sparse_search(VectorDatabase& db, PyObject* query_vector,
                               PyObject* sparse_indices_or_dict,
                               std::optional<std::vector<float>> sparse_values,
                               std::optional<uint64_t> k_arg, std::optional<float> alpha_arg,
                               std::optional<PyObject*> filter) {
  // Tested before the arguments are looked at, so an unreachable store is reported ahead of a bad
  // k or alpha.
  if (reach_store(db.inner) == nullptr) return nullptr;
  const uint64_t k = k_arg.value_or(10);
  const float alpha = alpha_arg.value_or(0.5f);
  if (k == 0) return raise(PyExc_ValueError, "k must be greater than 0");
  // NaN needs its own test because both comparisons are false for it. The bounds themselves are
  // allowed: 0 gives the dense ranking no weight, 1 the sparse one.
  if (std::isnan(alpha) || alpha < 0.0f || alpha > 1.0f) {
    return raise_format(PyExc_ValueError, "alpha must be between 0.0 and 1.0, got {}",
                        sparse_float_text(alpha));
  }
  // All Python input is turned into C++ values before the search, which runs without the
  // interpreter lock and may not touch Python objects.
  std::optional<FloatVector> dense = extract_query_vector(query_vector);
  if (!dense) return nullptr;
  std::optional<SparseVector> sparse = parse_sparse_vector(sparse_indices_or_dict, sparse_values);
  if (!sparse) return nullptr;
  // Stays empty when no filter was given, and the store then gets a null pointer, not a filter
  // without conditions.
  std::optional<MetadataFilter> translated;
  if (filter) {
    translated = parse_filter(*filter);
    if (!translated) return nullptr;
  }
  // The search below sees the store as const, so a due graph build has to be done before it
  // starts.
  if (!ensure_index(db.inner, IndexTest::kSharedFirst)) return nullptr;

  // The lambda refers to locals of this function, which outlive the call. Nothing inside it may
  // create or read a Python object.
  const auto fused = with_store<kReadWithoutGil>(db.inner, [&](const VectorStore& store) {
    return store.hybrid_sparse_search(*dense, *sparse, k, alpha,
                                      translated ? &*translated : nullptr);
  });
  // An empty result means an exception is set. The rows are made only here, with the interpreter
  // lock held again.
  if (!fused) return nullptr;
  return scored_rows(*fused);
}

// Initializing this constant is what registers the method; its value is not read here.
const bool kHybridMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method<kHybridSparseSearch, &hybrid_sparse_search>(
            "Searches the dense vectors with query_vector and the sparse vectors with the sparse "
            "query, 4 x k candidates each, and fuses both rankings by reciprocal ranks (constant "
            "60) weighted alpha (dense) and 1 - alpha (sparse); returns at most k dicts with "
            "'id', 'score' and 'metadata', best first."),
    },
    {},
    {},
});

}  // namespace

}  // namespace vorbix::py
