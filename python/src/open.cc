// The module function `open`: binds and checks its twelve arguments, chooses
// between a store in memory, an existing store on disk and a new one, and
// wraps the store in a new VectorDatabase.
// Runs with the interpreter lock held and takes no store lock: the store is
// not shared with anyone until the database object exists.
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/extract.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/module.h"
#include "python/src/binding/ref.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/store_ops.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/family_path.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::py {

namespace {

// Compared exactly, so ":Memory:" is an ordinary file path.
constexpr char kMemoryPath[] = ":memory:";
// Used when dimensions is left out or given as 0.
constexpr uint64_t kDefaultDimensions = 128;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative values, which a plain char holds for
  // non-ASCII bytes where char is signed.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The quantization flag: absent or None is off, a bool is taken as it is, a
// str must name SQ8.
std::optional<bool> parse_quantization(PyObject* value) {
  if (value == nullptr) return false;
  if (is_bool_like(value)) return extract_bool(value);
  if (PyUnicode_Check(value)) {
    auto text = extract_str(value);
    if (!text) return std::nullopt;
    const std::string lower = ascii_lower(*text);
    // The comparison ignores case, so "SQ8" and "Scalar" switch quantization on as well. The error
    // below quotes the caller's own spelling.
    if (lower == "sq8" || lower == "scalar") return true;
    return raise_format(PyExc_ValueError, "Unknown quantization mode: '{}'. Valid: True, 'sq8'",
                        *text);
  }
  return raise(PyExc_ValueError, "quantization must be True, False, or 'sq8'");
}

// The value under `key` of a dict (borrowed, nullptr when missing), or false
// with an exception set when the lookup itself failed.
bool dict_lookup(PyObject* dict, const char* key, PyObject*& out) {
  // The result is borrowed; a caller that converts it in a way that may run Python code should
  // hold a reference meanwhile.
  out = PyDict_GetItemString(dict, key);
  return out != nullptr || !PyErr_Occurred();
}

// An unsigned value from a dict entry: the conversion's own exception (no
// parameter name) when it fails.
template <typename T, typename Extract>
bool dict_unsigned(PyObject* dict, const char* key, T& out, bool& present, Extract extract) {
  PyObject* value;
  if (!dict_lookup(dict, key, value)) return false;
  present = value != nullptr;
  // A missing key leaves `out` as it was, so the caller's preset default survives. None counts as
  // present and goes to the converter.
  if (!present) return true;
  auto converted = extract(value);
  if (!converted) return false;
  out = *converted;
  return true;
}

// The multi-vector configuration, or none for a single-vector store.
bool parse_multi_vector(PyObject* value, std::optional<MultiVectorConfig>& out) {
  out.reset();
  if (value == nullptr) return true;
  if (is_bool_like(value)) {
    auto on = extract_bool(value);
    if (!on) return false;
    // True selects the default configuration, False leaves `out` empty, which means a
    // single-vector store.
    if (*on) out.emplace();
    return true;
  }
  if (!PyDict_Check(value)) {
    raise(PyExc_ValueError,
          "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, "
          "pool_factor}");
    return false;
  }
  Ref dict = Ref::borrow(value);
  // Starts from the defaults and is copied to `out` only after every entry has converted, so a
  // failure leaves `out` empty. An empty dict therefore means the same as True. Keys that are not
  // looked up below are passed over without an error.
  MultiVectorConfig config;
  bool present = false;
  // The chain stops at the first failure, whose exception is the one raised. The first two entries
  // are converted as 8-bit values, so 255 is their upper limit; the seed may use 64 bits.
  if (!dict_unsigned(dict.get(), "repetitions", config.repetitions, present, extract_u8) ||
      !dict_unsigned(dict.get(), "partition_bits", config.partition_bits, present, extract_u8) ||
      !dict_unsigned(dict.get(), "seed", config.seed, present, extract_u64)) {
    return false;
  }
  PyObject* d_proj;
  if (!dict_lookup(dict.get(), "d_proj", d_proj)) return false;
  // None is a setting of its own here: it clears the projection size, whereas a missing key keeps
  // the default.
  if (d_proj == Py_None) {
    config.d_proj.reset();
  } else if (d_proj != nullptr) {
    Ref held = Ref::borrow(d_proj);
    auto converted = extract_u8(held.get());
    if (!converted) return false;
    config.d_proj = *converted;
  }
  PyObject* pool_factor;
  if (!dict_lookup(dict.get(), "pool_factor", pool_factor)) return false;
  // Unlike d_proj, None means the same as a missing key and keeps the default.
  if (pool_factor != nullptr && pool_factor != Py_None) {
    Ref held = Ref::borrow(pool_factor);
    auto converted = extract_u8(held.get());
    if (!converted) return false;
    config.pool_factor = *converted;
  }
  out = config;
  return true;
}

// Filled by position in open(), so the order of the fields matters: swapping two fields of the
// same type, such as m and ef_construction, would still compile and mix up the values.
struct StoreSettings {
  std::optional<uint64_t> m;
  std::optional<uint64_t> ef_construction;
  std::optional<uint64_t> ef_search;
  std::optional<std::string> metric;
  bool quantization = false;
  std::optional<bool> rescore;
  std::optional<float> oversample;
  uint64_t dimensions = 0;
};

// Unset optionals are passed on unset, and without a metric the options keep their own default.
// The result is empty, with ValueError set, when the metric does not parse.
std::optional<VectorStoreOptions> build_store_options(const StoreSettings& s) {
  VectorStoreOptions options;
  options.m = s.m;
  options.ef_construction = s.ef_construction;
  options.ef_search = s.ef_search;
  options.quantization = s.quantization;
  options.rescore = s.rescore;
  options.oversample = s.oversample;
  options.dimensions = s.dimensions;
  if (s.metric) {
    auto metric = Metric::parse(*s.metric);
    if (!metric) return raise(PyExc_ValueError, metric.error());
    options.metric = *metric;
  }
  return options;
}

// Values of config["hnsw"] fill the settings the arguments left unset; they
// pass the same checks as the arguments, so that no store is made with
// parameters its graph cannot serve.
bool apply_hnsw_config(PyObject* config, VectorStoreOptions& options) {
  if (config == nullptr) return true;
  PyObject* hnsw_borrowed;
  if (!dict_lookup(config, "hnsw", hnsw_borrowed)) return false;
  if (hnsw_borrowed == nullptr) return true;
  Ref hnsw = Ref::borrow(hnsw_borrowed);
  if (!PyDict_Check(hnsw.get())) {
    raise(PyExc_ValueError, "'hnsw' must be a dict");
    return false;
  }
  // The field is a reference into `options`, so assigning through an Entry changes the options
  // even though the loop copies the Entry.
  struct Entry {
    const char* key;
    std::optional<uint64_t>& field;
  };
  for (Entry entry : {Entry{"m", options.m}, Entry{"ef_construction", options.ef_construction},
                      Entry{"ef_search", options.ef_search}}) {
    uint64_t value = 0;
    bool present = false;
    if (!dict_unsigned(hnsw.get(), entry.key, value, present, extract_u64)) return false;
    // An argument wins over the config: m=16 with {"hnsw": {"m": 32}} stays 16. The config value
    // is converted first all the same, so a malformed one raises even when it would not be used.
    if (present && !entry.field) entry.field = value;
  }
  if (options.m && (*options.m < 4 || *options.m > 64)) {
    raise_format(PyExc_ValueError, "m must be between 4 and 64, got {}", *options.m);
    return false;
  }
  // Checked on the merged values, since the two may come from different places: m=32 as an
  // argument with ef_construction=16 in the config passes the checks in open() and is refused
  // here. If either is unset, nothing is compared.
  if (options.m && options.ef_construction && *options.ef_construction < *options.m) {
    raise_format(PyExc_ValueError, "ef_construction ({}) must be >= m ({})",
                 *options.ef_construction, *options.m);
    return false;
  }
  return true;
}

// Where the store comes from. kMemoryUnderName is an in-memory store for a path at which a
// non-directory already stands without a storage file belonging to it.
enum class Road { kMemory, kMemoryUnderName, kExisting, kNew };

bool path_exists(const std::string& path, bool* is_directory = nullptr) {
  struct stat st;
  // Every stat failure counts as absent, a denied permission included, and is_directory is then
  // left untouched. Symbolic links are followed.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (is_directory != nullptr) *is_directory = S_ISDIR(st.st_mode);
  return true;
}

// The order decides. The memory name is settled without touching the disk, then an existing
// storage file wins over whatever stands at the path itself. A directory at the path, or nothing
// at all, leads to a new store.
Road choose_road(const std::string& path) {
  if (path == kMemoryPath) return Road::kMemory;
  const bool storage_exists = path_exists(vorb::compute_vorb_path(path));
  if (storage_exists) return Road::kExisting;
  bool is_directory = false;
  if (path_exists(path, &is_directory) && !is_directory) return Road::kMemoryUnderName;
  return Road::kNew;
}

// A store of `dims` that the record table (32-bit dimension counts) can hold.
bool check_dimensions(uint64_t dims) {
  // 4294967295 is the largest accepted value; 4294967296 is refused.
  if (dims <= UINT32_MAX) return true;
  convert_error("dimensions overflow u32");
  return false;
}

// Raises a store error and gives the empty result.
std::nullopt_t store_failure(const StoreError& error) {
  // Returning nullopt_t lets the caller hand the result straight back as its own empty optional.
  convert_error(error.message());
  return std::nullopt;
}

// What open() needs for the database object. The dimensions are those the object gets; for a
// multi-vector store they are a token's, not those of the stored encodings.
struct Opened {
  VectorStore store;
  uint64_t dimensions;
  bool is_persistent;
  bool is_multi_vector;
};

// Makes or opens the store for the chosen road. An empty result means that an exception is set.
std::optional<Opened> build_store(Road road, const std::string& path, uint64_t dims,
                                  const StoreSettings& settings,
                                  const std::optional<MultiVectorConfig>& multi_vector,
                                  PyObject* config) {
  switch (road) {
    case Road::kMemory:
    case Road::kMemoryUnderName: {
      if (road == Road::kMemory && multi_vector) {
        auto store = multi_vector_store(dims, *multi_vector);
        if (!store) return store_failure(store.error());
        return Opened{std::move(*store), dims, false, true};
      }
      if (!check_dimensions(dims)) return std::nullopt;
      auto options = build_store_options(settings);
      if (!options) return std::nullopt;
      auto store = VectorStoreOptions::build(*options);
      if (!store) {
        return raise_format(PyExc_ValueError, "Failed to create store: {}",
                            store.error().message());
      }
      return Opened{std::move(*store), dims, false, false};
    }
    case Road::kExisting: {
      // Only the path is used to open: the graph settings, metric, quantization and config of the
      // call do not reach a store that already exists.
      auto store = open_store(path);
      if (!store) return store_failure(store.error());
      // The presence of an encoder marks a multi-vector store. The reverse mismatch is no error:
      // such a store opened without multi_vector is still reported as multi-vector.
      const bool is_multi_vector = store->parts().muvera_encoder.has_value();
      if (multi_vector && !is_multi_vector) {
        // Dropped before raising, so that its file lock is free again.
        { VectorStore dropped = std::move(*store); }
        return raise(PyExc_ValueError,
                     "Cannot open existing single-vector database with multi_vector=True");
      }
      // A multi-vector store's vectors are its encodings; its dimensions are those of a token,
      // as when it was created.
      const uint64_t stored =
          is_multi_vector ? store->parts().muvera_encoder->token_dimension() : store->dimensions();
      // The stored count wins over the argument: asking for 256 on a store of 768 gives 768. The
      // requested or default count is used only when the store reports 0.
      return Opened{std::move(*store), stored != 0 ? stored : dims, true, is_multi_vector};
    }
    case Road::kNew: {
      if (multi_vector) {
        auto store = multi_vector_store(dims, *multi_vector);
        if (!store) return store_failure(store.error());
        // The store is built in memory first and then written to the path; if writing fails, it is
        // dropped with the local variable and the error is raised.
        if (auto persisted = py::persist_store(*store, path); !persisted) {
          return store_failure(persisted.error());
        }
        return Opened{std::move(*store), dims, true, true};
      }
      // The only road that reads config. All checks come before the call that opens the path, so a
      // refused setting leaves no new store behind.
      auto options = build_store_options(settings);
      if (!options || !apply_hnsw_config(config, *options)) return std::nullopt;
      if (!check_dimensions(dims)) return std::nullopt;
      auto store = open_store_with_options(path, *options);
      if (!store) return store_failure(store.error());
      return Opened{std::move(*store), dims, true, false};
    }
  }
  // Each road returns above; this line gives the function a result for a value outside the
  // enumeration.
  return std::nullopt;
}

// The entries follow the parameters of open() one for one. Arguments that accept several types,
// such as quantization and multi_vector, are taken as Any and sorted out by the parse functions
// above.
constexpr Signature<arg::Str, arg::Opt<arg::U64>, arg::Opt<arg::U64>, arg::Opt<arg::U64>,
                    arg::Opt<arg::U64>, arg::Opt<arg::Any>, arg::Opt<arg::Str>, arg::Opt<arg::Any>,
                    arg::Opt<arg::Dict>, arg::Opt<arg::Any>, arg::Opt<arg::Bool>,
                    arg::Opt<arg::F32>>
    kOpen{"open",
          {required("path"), optional("dimensions", "0"), optional("m"),
           optional("ef_construction"), optional("ef_search"), optional("quantization"),
           optional("metric"), optional("multi_vector"), optional("config"),
           optional("embedding_fn"), optional("rescore"), optional("oversample")}};

// Checks the arguments from cheap to costly: values and their combinations first, then the path,
// and the disk only in choose_road and build_store. The first failing check decides which
// exception the caller sees.
PyObject* open(std::string path, std::optional<uint64_t> dimensions, std::optional<uint64_t> m,
               std::optional<uint64_t> ef_construction, std::optional<uint64_t> ef_search,
               std::optional<PyObject*> quantization, std::optional<std::string> metric,
               std::optional<PyObject*> multi_vector, std::optional<PyObject*> config,
               std::optional<PyObject*> embedding_fn, std::optional<bool> rescore,
               std::optional<float> oversample) {
  if (m && (*m < 4 || *m > 64)) {
    return raise_format(PyExc_ValueError, "m must be between 4 and 64, got {}", *m);
  }
  auto quantized = parse_quantization(quantization.value_or(nullptr));
  if (!quantized) return nullptr;
  if (m && ef_construction && *ef_construction < *m) {
    return raise_format(PyExc_ValueError, "ef_construction ({}) must be >= m ({})",
                        *ef_construction, *m);
  }
  // The "l2" fallback serves only the checks here; the settings carry the caller's optional
  // metric, so an absent one stays absent.
  const std::string metric_name = metric ? ascii_lower(*metric) : "l2";
  if (metric && metric_name != "l2" && metric_name != "euclidean" && metric_name != "cosine" &&
      metric_name != "dot" && metric_name != "ip") {
    return raise_format(PyExc_ValueError,
                        "Unknown metric: '{}'. Valid: l2, euclidean, cosine, dot, ip", *metric);
  }
  const uint64_t dims = dimensions.value_or(0) != 0 ? *dimensions : kDefaultDimensions;
  std::optional<MultiVectorConfig> multi;
  if (!parse_multi_vector(multi_vector.value_or(nullptr), multi)) return nullptr;
  if (*quantized && multi) {
    return raise(PyExc_ValueError, "Multi-vector stores don't support quantization yet");
  }
  // Reading *metric in the message is sound because the name can differ from "l2" only when a
  // metric was given.
  if (*quantized && metric_name != "l2" && metric_name != "euclidean") {
    return raise_format(PyExc_ValueError, "Quantization only supports L2 distance, got metric='{}'",
                        *metric);
  }

  // The operating system would read such a path only up to the null byte and
  // open another file than the one named.
  if (path.find('\0') != std::string::npos) return raise(PyExc_ValueError, "embedded null byte");
  // Refused here, with the caller's error type; the store open refuses it as well.
  if (auto checked = vorb::check_store_path(path); !checked) {
    return raise(PyExc_ValueError, checked.error().message());
  }
  std::string store_path = path;
  // The memory name must stay as it is, since choose_road recognizes it by exact comparison. Any
  // other path is made absolute, so a later change of the working directory does not alter which
  // file it names.
  if (path != kMemoryPath) {
    auto resolved = util::absolute_path(path);
    if (!resolved) {
      return raise_format(PyExc_RuntimeError, "Cannot open database at {}: {}", path,
                          resolved.error().describe());
    }
    store_path = std::move(*resolved);
  }
  const Road road = choose_road(store_path);
  StoreSettings settings{m,          ef_construction, ef_search,  metric,
                         *quantized, rescore,         oversample, dims};
  auto opened = build_store(road, store_path, dims, settings, multi, config.value_or(nullptr));
  if (!opened) return nullptr;
  // The object gets both the path as the caller wrote it and the resolved one, and the dimensions
  // found by build_store, which may differ from `dims`. An embedding function is kept by a new
  // reference; without one the Ref is empty.
  return make_instance<VectorDatabase>(make_store_handle(std::move(opened->store)), std::move(path),
                                       std::move(store_path), opened->dimensions, opened->is_persistent,
                                       opened->is_multi_vector,
                                       embedding_fn ? Ref::borrow(*embedding_fn) : Ref());
}

// Has static storage because a Python function object keeps a pointer to its PyMethodDef instead
// of copying it.
PyMethodDef kOpenDef = function<kOpen, &open>(
    "Opens a vector database: in memory for ':memory:', otherwise the store on path (created "
    "when it does not exist). Returns a VectorDatabase.");

const bool kExportOpen = register_module_function("vorbix", 0, &kOpenDef);

}  // namespace

}  // namespace vorbix::py
