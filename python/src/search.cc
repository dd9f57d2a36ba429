// The vector search methods: search, search_batch and _debug_search_timing.
// Arguments, filters and queries are converted with the interpreter lock
// held; the store searches with the interpreter lock released under the
// shared store lock, the hits are copied out of the record table in the same
// lock round, and the copies become dicts with the interpreter lock back and
// no store lock. A large batch turns finished queries into dicts while a
// helper thread, which holds the store lock, still searches the others.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/gil.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/registry.h"
#include "python/src/conversions.h"
#include "python/src/conversions_hits.h"
#include "python/src/database.h"
#include "python/src/filters.h"
#include "python/src/store_access.h"
#include "python/src/store_ops.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/store_search.h"

namespace vorbix::py {

namespace {

using Hits = std::vector<SearchResult>;

// k, then ef, then max_distance (on its 32-bit value; NaN passes).
bool check_search_arguments(uint64_t k, std::optional<uint64_t> ef,
                            std::optional<float> max_distance) {
  if (k == 0) {
    raise(PyExc_ValueError, "k must be greater than 0");
    return false;
  }
  if (ef && *ef < k) {
    raise_format(PyExc_ValueError, "ef ({}) must be >= k ({})", *ef, k);
    return false;
  }
  if (max_distance && *max_distance < 0.0f) {
    raise(PyExc_ValueError, "max_distance must be non-negative");
    return false;
  }
  return true;
}

// The filter when one was given; false with the translation's exception.
bool translate_filter(std::optional<PyObject*> filter, std::optional<MetadataFilter>& out) {
  if (!filter) return true;
  out = parse_filter(*filter);
  return out.has_value();
}

// Hits and the metric that scores them, read in the search's own lock round.
struct ScoredHits {
  Hits hits;
  Metric metric;
};

// ---- search ---------------------------------------------------------------------

constexpr Signature<arg::Any, arg::U64, arg::Opt<arg::U64>, arg::Opt<arg::Dict>, arg::Opt<arg::F32>,
                    arg::Opt<arg::Bool>, arg::Opt<arg::U64>>
    kSearch{"search",
            {required("query"), required("k"), optional("ef"), optional("filter"),
             optional("max_distance"), optional("rerank"), optional("rerank_factor")}};

// The hits of one single-vector search, copied straight from the record table
// while the caller holds the shared store lock.
StoreResult<void> copy_search_hits(const VectorStore& store, std::span<const float> query,
                                   uint64_t k, std::optional<uint64_t> ef,
                                   const MetadataFilter* filter, std::optional<float> max_distance,
                                   HitCopy& out) {
  VX_ASSIGN_OR_RETURN(const std::vector<CandidatePair> pairs,
                      store.search_live_slots(query, k, filter, ef, max_distance));
  // Every record is looked up before any is copied, and the metadata of all
  // of them is prefetched in stages: the hits' cache misses overlap.
  std::vector<std::pair<RecordView, float>> records;
  records.reserve(pairs.size());
  for (const CandidatePair& pair : pairs) {
    if (const std::optional<RecordView> record = live_record(store.parts().records, pair)) {
      records.emplace_back(*record, pair.distance);
    }
  }
  for (int stage = 1; stage <= 2; ++stage) {
    for (const auto& [record, distance] : records) HitCopy::prefetch(record.metadata, stage);
  }
  for (const auto& [record, distance] : records) out.add(record.id, distance, record.metadata);
  return {};
}

PyObject* copied_hits_to_py(const HitCopy& hits, Metric metric) {
  const CollectorPause pause;
  KeyCache keys;
  return hits.to_py(metric, &keys);
}

PyObject* search_single_vector(const SharedStore& inner, const FloatVector& query, uint64_t k,
                               std::optional<uint64_t> ef,
                               const std::optional<MetadataFilter>& filter,
                               std::optional<float> max_distance) {
  if (!ensure_index(inner, IndexTest::kSharedFirst)) return nullptr;
  // The metric that scores the hits is read in the search's own lock round.
  HitCopy hits;
  const std::optional<Metric> metric =
      with_store<kReadWithoutGil>(inner, [&](const VectorStore& store) -> StoreResult<Metric> {
        VX_RETURN_IF_ERROR(copy_search_hits(store, query, k, ef, filter ? &*filter : nullptr,
                                            max_distance, hits));
        return store.metric();
      });
  if (!metric) return nullptr;
  return copied_hits_to_py(hits, *metric);
}

PyObject* search_multi_vector(const SharedStore& inner, const std::vector<FloatVector>& tokens,
                              uint64_t k, const SearchOptions& options) {
  if (!ensure_index(inner, IndexTest::kSharedFirst)) return nullptr;
  const std::optional<ScoredHits> found =
      with_store<kReadWithoutGil>(inner, [&](const VectorStore& store) -> StoreResult<ScoredHits> {
        VX_ASSIGN_OR_RETURN(Hits hits, query_multi_vector(store, tokens, k, options));
        return ScoredHits{std::move(hits), store.metric()};
      });
  if (!found) return nullptr;
  const CollectorPause pause;
  KeyCache keys;
  return results_to_py<SearchResult>(found->hits, found->metric, &keys);
}

PyObject* search(VectorDatabase& db, PyObject* query, uint64_t k, std::optional<uint64_t> ef,
                 std::optional<PyObject*> filter, std::optional<float> max_distance,
                 std::optional<bool> rerank, std::optional<uint64_t> rerank_factor) {
  if (reach_store(db.inner) == nullptr) return nullptr;
  const SharedStore inner = db.inner;
  if (!check_search_arguments(k, ef, max_distance)) return nullptr;
  std::optional<MetadataFilter> translated;
  if (!translate_filter(filter, translated)) return nullptr;

  if (PyUnicode_Check(query)) {
    if (!db.embedding_fn) {
      return raise(PyExc_ValueError,
                   "String query requires an embedding function. Pass embedding_fn to open() or "
                   "provide a vector query.");
    }
    auto text = extract_str(query);
    if (!text) return nullptr;
    const std::string texts[] = {std::move(*text)};
    auto embeddings = call_embedding_fn(db.embedding_fn.get(), texts);
    if (!embeddings) return nullptr;
    return search_single_vector(inner, embeddings->front(), k, ef, translated, max_distance);
  }
  if (db.is_multi_vector) {
    auto tokens = extract_multi_vector_query(query);
    if (!tokens) return nullptr;
    SearchOptions options;
    if (ef) options.with_ef(*ef);
    if (rerank == false) {
      options.with_rerank(Rerank::off());
    } else {
      options.with_rerank(rerank_factor ? Rerank::with_factor(*rerank_factor) : Rerank::on());
    }
    if (translated) options.with_filter(std::move(*translated));
    if (max_distance) options.with_max_distance(*max_distance);
    return search_multi_vector(inner, *tokens, k, options);
  }
  auto vector = extract_query_vector(query);
  if (!vector) return nullptr;
  if (db.dimensions != 0 && vector->size() != db.dimensions) {
    return raise_format(PyExc_ValueError,
                        "Query vector dimension ({}) does not match database dimension ({})",
                        vector->size(), db.dimensions);
  }
  return search_single_vector(inner, *vector, k, ef, translated, max_distance);
}

// ---- search_batch ---------------------------------------------------------------

constexpr Signature<arg::Any, arg::U64, arg::Opt<arg::U64>, arg::Opt<arg::Dict>, arg::Opt<arg::F32>>
    kSearchBatch{"search_batch",
                 {required("queries"), required("k"), optional("ef"), optional("filter"),
                  optional("max_distance")}};

// From this many queries on, a batch overlaps its searching and its
// conversion; below, a helper thread would cost more than the overlap gains.
constexpr std::size_t kOverlappedBatch = 128;

// Queries whose hits are copied and ready for conversion, in the order they
// finished: pushed by pool tasks, taken by the calling Python thread.
class FinishedQueries {
 public:
  void push(std::size_t query) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(query);
    }
    cv_.notify_one();
  }
  // No query will be pushed any more.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }
  // Swaps out what finished since the last call, waiting with the
  // interpreter lock released while nothing has. False once everything is
  // taken and the queue is closed.
  bool take(std::vector<std::size_t>& out) {
    out.clear();
    {
      std::lock_guard lock(mu_);
      if (!ready_.empty() || closed_) {
        out.swap(ready_);
        return !out.empty();
      }
    }
    GilRelease release;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !ready_.empty() || closed_; });
    out.swap(ready_);
    return !out.empty();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::size_t> ready_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

struct BatchSearch {
  const SharedStore& inner;
  const std::vector<FloatVector>& rows;
  uint64_t k;
  std::optional<uint64_t> ef;
  const MetadataFilter* filter;
  std::optional<float> max_distance;
};

// The first store error in query order, raised in place of any exception
// the conversion left pending; false when every query succeeded.
bool raise_first_store_error(const std::vector<StoreResult<void>>& outcomes) {
  for (const StoreResult<void>& outcome : outcomes) {
    if (!outcome) {
      PyErr_Clear();
      convert_error(outcome.error().message());
      return true;
    }
  }
  return false;
}

// Everything searched first, then converted in query order.
PyObject* search_batch_in_turn(const BatchSearch& batch) {
  const std::size_t n = batch.rows.size();
  std::vector<HitCopy> hits(n);
  std::vector<StoreResult<void>> outcomes;
  const std::optional<Metric> read =
      with_store<kReadWithoutGil>(batch.inner, [&](const VectorStore& store) {
        outcomes = run_query_tasks(n, [&](std::size_t i) {
          return copy_search_hits(store, batch.rows[i], batch.k, batch.ef, batch.filter,
                                  batch.max_distance, hits[i]);
        });
        return store.metric();
      });
  if (!read) return nullptr;
  const Metric metric = *read;
  if (raise_first_store_error(outcomes)) return nullptr;
  Ref lists = Ref::steal(PyList_New(Py_ssize_t(n)));
  if (!lists) return nullptr;
  const CollectorPause pause;
  KeyCache keys;
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* list = hits[i].to_py(metric, &keys);
    if (list == nullptr) return nullptr;
    PyList_SET_ITEM(lists.get(), Py_ssize_t(i), list);
  }
  return lists.release();
}

// A helper thread holds the shared store lock and runs the searches on the
// pool; meanwhile this thread, holding the interpreter lock but never the
// store lock, turns each query's hits into its list as soon as that query is
// done. The result, and which error is raised, are those of
// search_batch_in_turn.
PyObject* search_batch_overlapped(const BatchSearch& batch) {
  const std::size_t n = batch.rows.size();
  Ref lists = Ref::steal(PyList_New(Py_ssize_t(n)));
  if (!lists) return nullptr;
  std::vector<HitCopy> hits(n);
  std::vector<StoreResult<void>> outcomes;
  Metric metric;  // written before the first push, read after the first take
  std::exception_ptr failure;
  FinishedQueries finished;
  // Joined on every way out, an exception's included: the thread uses
  // everything declared above.
  struct Joined {
    std::thread thread;
    ~Joined() {
      if (thread.joinable()) {
        GilRelease release;
        thread.join();
      }
    }
  } searcher;
  searcher.thread = std::thread([&] {
    try {
      // A thread of our own, never attached to the interpreter: it waits for the store lock
      // like a caller that released the interpreter lock.
      auto guard = StoreLockGuard::acquire_without_gil(batch.inner->lock, LockMode::kShared);
      const VectorStore& store = batch.inner->store;
      metric = store.metric();
      outcomes = run_query_tasks(n, [&](std::size_t i) {
        StoreResult<void> copied = copy_search_hits(store, batch.rows[i], batch.k, batch.ef,
                                                    batch.filter, batch.max_distance, hits[i]);
        if (copied) finished.push(i);
        return copied;
      });
    } catch (...) {
      failure = std::current_exception();
    }
    finished.close();
  });

  KeyCache keys;
  bool converted = true;  // false after a failed conversion: the rest is only waited for
  std::vector<std::size_t> ready;
  while (finished.take(ready)) {
    if (!converted) continue;
    // Paused only while this thread holds the interpreter lock: take() lets
    // other Python threads run, and they must find the collector as it was.
    const CollectorPause pause;
    for (std::size_t i : ready) {
      PyObject* list = hits[i].to_py(metric, &keys);
      if (list == nullptr) {
        converted = false;
        break;
      }
      PyList_SET_ITEM(lists.get(), Py_ssize_t(i), list);
    }
  }
  {
    GilRelease release;
    searcher.thread.join();
  }
  if (failure) {
    PyErr_Clear();
    std::rethrow_exception(failure);
  }
  if (raise_first_store_error(outcomes) || !converted) return nullptr;
  return lists.release();
}

PyObject* search_batch(VectorDatabase& db, PyObject* queries, uint64_t k,
                       std::optional<uint64_t> ef, std::optional<PyObject*> filter,
                       std::optional<float> max_distance) {
  if (reach_store(db.inner) == nullptr) return nullptr;
  const SharedStore inner = db.inner;
  if (!check_search_arguments(k, ef, max_distance)) return nullptr;
  auto rows = extract_batch_queries(queries);
  if (!rows) return nullptr;
  std::optional<MetadataFilter> translated;
  if (!translate_filter(filter, translated)) return nullptr;

  if (!ensure_index(inner, IndexTest::kExclusiveAtOnce)) return nullptr;
  const BatchSearch batch{inner, *rows, k, ef, translated ? &*translated : nullptr, max_distance};
  return rows->size() >= kOverlappedBatch ? search_batch_overlapped(batch)
                                          : search_batch_in_turn(batch);
}

// ---- _debug_search_timing ----------------------------------------------------------

constexpr Signature<arg::Any, arg::U64, arg::Opt<arg::U64>> kDebugSearchTiming{
    "_debug_search_timing", {required("query"), required("k"), optional("n_iterations", "100")}};

// The graph search alone, with the width the measurements always use.
constexpr uint64_t kTimingEf = 100;

// A graph search cannot return more hits than the graph holds, so a larger k
// is cut to that number before it can size any buffer.
uint64_t graph_k(const hnsw::SegmentManager& segments, uint64_t k) {
  return std::min<uint64_t>(k, std::max<uint64_t>(segments.len(), 1));
}

double whole_microseconds(std::chrono::steady_clock::duration elapsed) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

PyObject* debug_search_timing(VectorDatabase& db, PyObject* query, uint64_t k,
                              std::optional<uint64_t> n_iterations) {
  if (reach_store(db.inner) == nullptr) return nullptr;
  const SharedStore inner = db.inner;
  const uint64_t n = n_iterations.value_or(100);
  auto vector = extract_query_vector(query);
  if (!vector) return nullptr;
  if (!ensure_index(inner, IndexTest::kExclusiveAtOnce)) return nullptr;
  const FloatVector& q = *vector;
  using Clock = std::chrono::steady_clock;

  // The store was reached above; each round below only takes the lock, so that the timings
  // hold nothing else.
  StoreHandle& handle = *inner;
  // Phase 1: the whole search path, one lock round per call.
  const Clock::time_point start1 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    run_locked<kReadWithoutGil>(handle, [&](const VectorStore& store) {
      (void)store.search_with_options(q, k, nullptr, std::nullopt, std::nullopt);
    });
  }
  const double phase1 = whole_microseconds(Clock::now() - start1);

  // Phase 2: the graph alone, one lock round per call.
  const Clock::time_point start2 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    run_locked<kReadWithoutGil>(handle, [&](const VectorStore& store) {
      if (const hnsw::SegmentManager* segments = store.parts().segments.get()) {
        (void)segments->search(q, graph_k(*segments, k), kTimingEf);
      }
    });
  }
  const double phase2 = whole_microseconds(Clock::now() - start2);

  // Phase 3: the graph alone under one lock round.
  const Clock::time_point start3 = Clock::now();
  run_locked<kReadWithoutGil>(handle, [&](const VectorStore& store) {
    if (const hnsw::SegmentManager* segments = store.parts().segments.get()) {
      const uint64_t kk = graph_k(*segments, k);
      for (uint64_t i = 0; i < n; ++i) (void)segments->search(q, kk, kTimingEf);
    }
  });
  const double phase3 = whole_microseconds(Clock::now() - start3);

  const double count = double(n);
  // No iterations, no averages: the third phase still takes the lock once,
  // and a slow microsecond there would otherwise come back as infinity.
  const auto per_call = [count](double total) {
    return count == 0 ? std::numeric_limits<double>::quiet_NaN() : total / count;
  };
  const std::pair<const char*, double> values[] = {
      {"search_per_call_us", per_call(phase1)},
      {"hnsw_per_call_us", per_call(phase2)},
      {"hnsw_tight_per_call_us", per_call(phase3)},
      {"overhead_per_call_us", per_call(phase1 - phase2)},
      {"gil_overhead_per_call_us", per_call(phase2 - phase3)},
      {"n_iterations", count},
  };
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [key, value] : values) {
    Ref number = Ref::steal(PyFloat_FromDouble(value));
    if (!number || PyDict_SetItemString(dict.get(), key, number.get()) < 0) return nullptr;
  }
  return dict.release();
}

const bool kSearchMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method<kSearch, &search>(
            "The k nearest records to a query (a vector, a float32 array, a text when an "
            "embedding function is set, or token vectors in a multi-vector database), nearest "
            "first, as dicts with 'id', 'distance', 'score' and 'metadata'."),
        method<kSearchBatch, &search_batch>(
            "One search per query, in parallel; returns one hit list per query, in query order."),
        method<kDebugSearchTiming, &debug_search_timing>(
            "Times n_iterations searches of the query three ways and returns the per-call "
            "microseconds."),
    },
    {},
    {},
});

}  // namespace

}  // namespace vorbix::py
