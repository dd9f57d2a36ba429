// The text and hybrid search methods of `VectorDatabase` (enable_text_search,
// has_text_search, search_text, search_hybrid). All keep the interpreter lock
// for their whole run; the searches take the store lock exclusively because
// they flush first, so that every text written before them is found. Hits are
// copied into C++ rows under the store lock and become dicts after it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/extract.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/ref.h"
#include "python/src/binding/registry.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/filters.h"
#include "python/src/store_access.h"
#include "python/src/store_ops.h"
#include "src/text/text_search.h"
#include "src/util/error.h"
#include "src/vector/sparse/vector.h"

namespace vorbix::py {

namespace {

using text::HybridResult;
using text::HybridRow;
using SubscoreRow = std::pair<HybridResult, util::Json>;

// ---- result rows ----------------------------------------------------------------

enum RowKey { kId, kScore, kMetadata, kKeywordScore, kSemanticScore, kRowKeyCount };

// Interned once: every row of every call shares the same key objects.
PyObject* const* row_keys() {
  // Filled on the first call, and the references are kept for the life of the process. The entries
  // must stand in the order of RowKey, because add_row pairs keys and values by position.
  static PyObject* const kKeys[kRowKeyCount] = {
      PyUnicode_InternFromString("id"), PyUnicode_InternFromString("score"),
      PyUnicode_InternFromString("metadata"), PyUnicode_InternFromString("keyword_score"),
      PyUnicode_InternFromString("semantic_score")};
  for (PyObject* key : kKeys) {
    // Tested on each call, not only the first: a creation that failed leaves its null in the
    // static array.
    if (key == nullptr) {
      raise(PyExc_MemoryError, "cannot create row keys");
      return nullptr;
    }
  }
  return kKeys;
}

// A missing score becomes None and not 0.0, so that Python can tell an id absent from one list
// from an id that scored zero there.
PyObject* optional_float(std::optional<float> value) {
  if (!value) Py_RETURN_NONE;
  return PyFloat_FromDouble(double(*value));
}

// One dict with the keys in order; the values are stolen, a null one fails.
bool add_row(PyObject* rows, Py_ssize_t at, PyObject* const* keys, std::span<Ref> values) {
  Ref row = Ref::steal(PyDict_New());
  if (!row) return false;
  for (std::size_t j = 0; j < values.size(); ++j) {
    // A null value means that its conversion failed and has set the exception, so it must stop
    // here and not reach PyDict_SetItem. That call adds its own reference; the one each Ref holds
    // is dropped when the caller's array goes out of scope. Three values use only the first three
    // keys, five use them all.
    if (!values[j] || PyDict_SetItem(row.get(), keys[j], values[j].get()) < 0) return false;
  }
  // PyList_SET_ITEM takes over the reference and does not release what the slot held, so each
  // position may be filled only once, in a list that is still new.
  PyList_SET_ITEM(rows, at, row.release());
  return true;
}

PyObject* id_object(const std::string& id) {
  // The explicit size keeps ids with embedded zero bytes whole. The bytes are decoded as UTF-8; an
  // id that is not valid UTF-8 gives null with the exception set.
  return PyUnicode_FromStringAndSize(id.data(), Py_ssize_t(id.size()));
}

// Rows of "id", "score" and "metadata", in the order given.
PyObject* text_rows(std::span<const HybridRow> hits) {
  PyObject* const* keys = row_keys();
  if (keys == nullptr) return nullptr;
  const CollectorPause pause;
  // One cache serves the metadata of all hits of this call.
  KeyCache cache;
  // The list starts at its full length with null slots, which add_row fills from 0 upwards. If a
  // row fails, the Ref frees the partly filled list, and slots still null do no harm.
  Ref rows = Ref::steal(PyList_New(Py_ssize_t(hits.size())));
  if (!rows) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    Ref values[] = {Ref::steal(id_object(hits[i].id)),
                    Ref::steal(PyFloat_FromDouble(double(hits[i].score))),
                    Ref::steal(json_to_pyobject(hits[i].metadata, &cache))};
    if (!add_row(rows.get(), Py_ssize_t(i), keys, values)) return nullptr;
  }
  return rows.release();
}

// Rows with "keyword_score" and "semantic_score" after the three.
PyObject* subscore_rows(std::span<const SubscoreRow> hits) {
  PyObject* const* keys = row_keys();
  if (keys == nullptr) return nullptr;
  const CollectorPause pause;
  KeyCache cache;
  Ref rows = Ref::steal(PyList_New(Py_ssize_t(hits.size())));
  if (!rows) return nullptr;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const auto& [hit, metadata] = hits[i];
    // The order is that of RowKey. Another column needs a new enumerator before kRowKeyCount, its
    // key in row_keys and its value at the same position here.
    Ref values[] = {Ref::steal(id_object(hit.id)),
                    Ref::steal(PyFloat_FromDouble(double(hit.score))),
                    Ref::steal(json_to_pyobject(metadata, &cache)),
                    Ref::steal(optional_float(hit.keyword_score)),
                    Ref::steal(optional_float(hit.semantic_score))};
    if (!add_row(rows.get(), Py_ssize_t(i), keys, values)) return nullptr;
  }
  return rows.release();
}

// Makes texts written since the last commit searchable. A store without a
// text index is not flushed: its search fails anyway (after the dimension
// check of a hybrid search), and a failing search must write nothing.
StoreResult<void> flush_for_search(VectorStore& store) {
  if (!text::has_text_search(store)) return {};
  return py::flush_store(store);
}

// ---- enable_text_search / has_text_search ------------------------------------------

constexpr Signature<arg::Opt<arg::U64>> kEnableTextSearch{"enable_text_search",
                                                          {optional("buffer_mb")}};

PyObject* enable_text_search(VectorDatabase& db, std::optional<uint64_t> buffer_mb) {
  // The py:: qualifier picks the store operation. The bare name would find the function being
  // defined here, which takes a VectorDatabase and hides the outer one.
  auto enable = [&](VectorStore& store) { return py::enable_text_search(store, buffer_mb); };
  if (!with_store<kWrite>(db.inner, enable)) return nullptr;
  Py_RETURN_NONE;
}

constexpr char kHasTextSearchName[] = "has_text_search";

PyObject* has_text_search(VectorDatabase& db) {
  // The result has two levels: an empty optional means that the store could not be read and an
  // exception is set, while a contained false is a valid answer. Testing `*present` alone would
  // mix them up.
  const std::optional<bool> present = with_store<kRead>(
      db.inner, [](const VectorStore& store) { return text::has_text_search(store); });
  if (!present) return nullptr;
  return PyBool_FromLong(*present ? 1 : 0);
}

// ---- search_text --------------------------------------------------------------------

constexpr Signature<arg::Str, arg::U64> kSearchText{"search_text",
                                                    {required("query"), required("k")}};

// Flush, search and metadata lookup run in one call under the caller's exclusive lock, so the
// metadata belongs to the same state of the store as the hits.
StoreResult<std::vector<HybridRow>> search_text_rows(VectorStore& store, std::string_view query,
                                                     uint64_t k) {
  // A failed flush ends the call with its own error, before anything is searched.
  VX_RETURN_IF_ERROR(flush_for_search(store));
  VX_ASSIGN_OR_RETURN(std::vector<TextHit> hits, text::search_text(store, query, k));
  std::vector<HybridRow> rows;
  rows.reserve(hits.size());
  for (TextHit& hit : hits) {
    // Has to come before the next line, which moves the id out of the hit; the lookup would
    // otherwise run with a moved-from string.
    util::Json metadata = text::live_metadata(store, hit.id);
    rows.push_back(HybridRow{std::move(hit.id), hit.score, std::move(metadata)});
  }
  return rows;
}

PyObject* search_text(VectorDatabase& db, std::string query, uint64_t k) {
  // Done before the check of k, so a database whose store cannot be reached reports that even when
  // k is 0 as well.
  if (reach_store(db.inner) == nullptr) return nullptr;
  if (k == 0) return raise(PyExc_ValueError, "k must be greater than 0");
  const auto rows = with_store<kWrite>(
      db.inner, [&](VectorStore& store) { return search_text_rows(store, query, k); });
  if (!rows) return nullptr;
  return text_rows(*rows);
}

// ---- search_hybrid ------------------------------------------------------------------

constexpr Signature<arg::Any, arg::Opt<arg::Str>, arg::Opt<arg::U64>, arg::Opt<arg::Dict>,
                    arg::Opt<arg::F32>, arg::Opt<arg::U64>, arg::Opt<arg::Bool>>
    kSearchHybrid{
        "search_hybrid",
        {required("query_vector"), optional("query_text"), optional("k", "10"), optional("filter"),
         optional("alpha"), optional("rrf_k"), optional("subscores")}};

// The vector and the text of a hybrid query.
struct HybridQuery {
  FloatVector vector;
  std::string text;
};

// A str query is embedded (and is its own text unless one is given); any
// other object is read as a vector and needs a text beside it.
std::optional<HybridQuery> resolve_query(const VectorDatabase& db, PyObject* query_vector,
                                         std::optional<std::string>& query_text) {
  // Three cases. The str "cats" alone is embedded and is also the text searched for. "cats" with
  // query_text "dogs" embeds "cats" but searches the texts for "dogs". Any other object is read as
  // the vector, and query_text supplies the words.
  if (PyUnicode_Check(query_vector)) {
    // Our own reference: the embedding function may drop the database's.
    const Ref embedding_fn = db.embedding_fn;
    if (!embedding_fn) {
      return raise(PyExc_ValueError,
                   "String query requires an embedding function. Pass embedding_fn to open() or "
                   "provide (vector, text) arguments.");
    }
    std::optional<std::string> query = extract_str(query_vector);
    if (!query) return std::nullopt;
    // The embedding function is called with a batch, so the single query goes in as a batch of
    // one. It is copied, because the original may still be moved into the result as the text.
    const std::string one[] = {*query};
    std::optional<std::vector<FloatVector>> vectors = call_embedding_fn(embedding_fn.get(), one);
    if (!vectors) return std::nullopt;
    // front() is the answer to the one text sent; an engaged result must therefore hold at least
    // one vector.
    return HybridQuery{std::move(vectors->front()),
                       query_text ? std::move(*query_text) : std::move(*query)};
  }
  // The vector is read before the text is looked for, so a malformed vector raises its own error
  // even when query_text is missing too.
  std::optional<FloatVector> vector = extract_query_vector(query_vector);
  if (!vector) return std::nullopt;
  if (!query_text) {
    return raise(PyExc_ValueError, "query_text is required when query_vector is provided");
  }
  return HybridQuery{std::move(*vector), std::move(*query_text)};
}

PyObject* search_hybrid(VectorDatabase& db, PyObject* query_vector,
                        std::optional<std::string> query_text, std::optional<uint64_t> k_arg,
                        std::optional<PyObject*> filter, std::optional<float> alpha,
                        std::optional<uint64_t> rrf_k, std::optional<bool> subscores) {
  if (reach_store(db.inner) == nullptr) return nullptr;
  // An omitted k becomes 10, while an explicit 0 is refused by the next line and not taken as the
  // default.
  const uint64_t k = k_arg.value_or(10);
  if (k == 0) return raise(PyExc_ValueError, "k must be greater than 0");
  // Written as a negated range test so that NaN is refused too: both comparisons are false for
  // NaN, and the negation makes the condition true. The ends 0.0 and 1.0 pass, 1.5 does not. An
  // omitted alpha stays unset and is passed on that way.
  if (alpha && !(*alpha >= 0.0f && *alpha <= 1.0f)) {
    return raise_format(PyExc_ValueError, "alpha must be between 0.0 and 1.0, got {}",
                        sparse_float_text(*alpha));
  }
  if (rrf_k && *rrf_k == 0) return raise(PyExc_ValueError, "rrf_k must be greater than 0");
  // This may run Python code through the embedding function, so it comes before with_store takes
  // the store lock. A callback that used the same database could otherwise wait for a lock its own
  // thread holds.
  std::optional<HybridQuery> query = resolve_query(db, query_vector, query_text);
  if (!query) return nullptr;
  std::optional<MetadataFilter> translated;
  if (filter) {
    // A filter that cannot be translated ends the call here, before the store is locked or
    // flushed.
    translated = parse_filter(*filter);
    if (!translated) return nullptr;
  }
  // Points into `translated`, which must stay alive and unchanged until the search below has
  // returned. Null means that no filter was given.
  const MetadataFilter* filter_ptr = translated ? &*translated : nullptr;

  // An omitted `subscores` counts as false. The two branches return different row types, so each
  // has its own lambda and its own conversion to dicts.
  if (subscores.value_or(false)) {
    using Rows = std::vector<SubscoreRow>;
    const auto rows = with_store<kWrite>(db.inner, [&](VectorStore& store) -> StoreResult<Rows> {
      // Flush and search share one hold of the exclusive lock, so no other writer can come between
      // them.
      VX_RETURN_IF_ERROR(flush_for_search(store));
      return text::search_hybrid_with_subscores(store, query->vector, query->text, k, filter_ptr,
                                                alpha, rrf_k);
    });
    if (!rows) return nullptr;
    return subscore_rows(*rows);
  }
  using Rows = std::vector<HybridRow>;
  const auto rows = with_store<kWrite>(db.inner, [&](VectorStore& store) -> StoreResult<Rows> {
    VX_RETURN_IF_ERROR(flush_for_search(store));
    return text::search_hybrid(store, query->vector, query->text, k, filter_ptr, alpha, rrf_k);
  });
  if (!rows) return nullptr;
  return text_rows(*rows);
}

// Registration is a side effect of initialising this constant when the library is loaded; nothing
// reads the value. Names and parameters come from the signatures above, and the strings here are
// the docstrings. The two empty lists are the properties and the type slots, which this group does
// not add to.
const bool kTextSearchMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method<kEnableTextSearch, &enable_text_search>(
            "Gives the database a text index over record texts (nothing when it has one; "
            "buffer_mb, the indexing memory budget in megabytes, then changes nothing)."),
        method_noargs<kHasTextSearchName, &has_text_search>(
            "Whether the database has a text index."),
        method<kSearchText, &search_text>(
            "Flushes the database, then returns the k records whose texts best match the query "
            "string by BM25, as dicts with 'id', 'score' and 'metadata', best first."),
        method<kSearchHybrid, &search_hybrid>(
            "Flushes the database, then fuses a vector search for query_vector (a str is embedded "
            "with the database's embedding_fn and is also the text query unless query_text is "
            "given) with a text search for query_text by reciprocal ranks (constant rrf_k, 60 by "
            "default) weighted alpha (vector, 0.5 by default) and 1 - alpha (text); returns at "
            "most k dicts with 'id', 'score' and 'metadata', best first, and with subscores also "
            "'keyword_score' and 'semantic_score' (None for an id missing from that list)."),
    },
    {},
    {},
});

}  // namespace

}  // namespace vorbix::py
