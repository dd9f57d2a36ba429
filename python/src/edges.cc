// The graph edge methods of `VectorDatabase`: writes (add_edge, add_edges,
// remove_edge), reads (get_edge, get_edges, neighbors, node_degree, node_ids,
// edge_count, edge_types) and breadth-first walks (traverse, traverse_edges,
// expand, has_path, shortest_path, subgraph).
// All keep the interpreter lock. Arguments are converted before the store
// lock is taken (exclusive for writes, shared otherwise); results are copied
// out under the lock and become Python objects after it is released.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
#include "python/src/store_access.h"

namespace vorbix::py {

namespace {

// ---- shared pieces ---------------------------------------------------------------

// Exact comparison: no case folding, no trimming.
std::optional<EdgeDirection> parse_direction(std::string_view text) {
  // "Outgoing" or " both" match none of the three and end in the ValueError, whose result converts
  // to an empty optional.
  if (text == "outgoing") return EdgeDirection::Outgoing;
  if (text == "incoming") return EdgeDirection::Incoming;
  if (text == "both") return EdgeDirection::Both;
  return raise_format(PyExc_ValueError,
                      "Invalid direction '{}'. Expected 'outgoing', 'incoming', or 'both'.", text);
}

EdgeTypeFilter type_filter(const std::optional<std::string>& edge_type) {
  // No type given means no filtering. An empty string is still a given type and filters for edges
  // whose type is "".
  if (!edge_type) return std::nullopt;
  // Passes a view, not a copy, so the string must outlive the use of the filter. The callers keep
  // to this by building the filter inside the store call from their own `edge_type` parameter.
  return std::string_view(*edge_type);
}

PyObject* py_str(std::string_view s) {
  // Decodes UTF-8 and returns a new reference, or nullptr with the exception set when the bytes
  // are not valid. Passing the length keeps embedded null characters and spares the view a
  // terminator.
  return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()));
}

// Keys made once and shared by every dict of their kind.
PyObject* interned(const char* text) {
  PyObject* key = PyUnicode_InternFromString(text);
  // An interned string lives as long as the interpreter; a failure here is
  // memory exhaustion at the first call and stays visible through nullptr.
  return key;
}

// Sets `values` under `keys` in order on a new dict; nullptr when a value or
// the dict could not be made.
template <std::size_t N>
PyObject* dict_of(PyObject* const (&keys)[N], Ref (&values)[N]) {
  // Keys and values are matched by position alone, and the shared N makes the compiler reject
  // arrays of different length. It cannot notice two swapped entries, so both lists must be edited
  // together.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    // The key arrays are function statics, so a key that failed at the first call stays null in
    // later ones, when its own exception is gone. Raising again here makes sure nullptr is never
    // returned without an exception.
    if (keys[i] == nullptr) return raise(PyExc_MemoryError, "cannot create dict keys");
    // A null value comes from a constructor that has already raised. PyDict_SetItem adds its own
    // reference, so the caller's Ref still releases the one it holds.
    if (!values[i] || PyDict_SetItem(dict.get(), keys[i], values[i].get()) < 0) return nullptr;
  }
  return dict.release();
}

// {"from_id", "to_id", "edge_type", "weight", "metadata"}; metadata None when
// the edge has none or holds JSON null.
PyObject* edge_to_dict(const Edge& edge) {
  // Initialised at the first call and kept for good, which saves making five strings per edge. The
  // order must match `values` below.
  static PyObject* const kKeys[] = {interned("from_id"), interned("to_id"), interned("edge_type"),
                                    interned("weight"), interned("metadata")};
  // The weight is widened from float to double, so one stored from 0.1 reads back in Python as
  // 0.10000000149011612. Weights such as 0.5, which a float holds exactly, come back unchanged.
  Ref values[] = {
      Ref::steal(py_str(edge.from_id)),
      Ref::steal(py_str(edge.to_id)),
      Ref::steal(py_str(edge.edge_type)),
      Ref::steal(PyFloat_FromDouble(double(edge.weight))),
      edge.metadata && !edge.metadata->is_null() ? Ref::steal(json_to_pyobject(*edge.metadata))
                                                 : Ref::borrow(Py_None),
  };
  return dict_of(kKeys, values);
}

// A new list of one item per element, made by `make`.
template <typename T, typename Make>
PyObject* list_of(std::span<const T> items, Make&& make) {
  // `make` must return a new reference, which the list takes over, or nullptr with the exception
  // set. On failure the partly filled list is released with its items; an empty span gives an
  // empty list.
  Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(items[i]);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

PyObject* str_list(std::span<const std::string> ids) {
  return list_of(ids, [](const std::string& id) { return py_str(id); });
}

PyObject* edge_list(std::span<const Edge> edges) { return list_of(edges, edge_to_dict); }

// The parsed direction, after the store was found reachable; false with the exception set.
bool reach_with_direction(VectorDatabase& db, const std::optional<std::string>& text,
                          std::string_view absent, EdgeDirection& direction) {
  // The store is checked before the text, so when both are bad the caller sees the store's error
  // and not the one about the direction.
  if (reach_store(db.inner) == nullptr) return false;
  // `absent` is the default of the calling method: "both" for get_edges and node_degree,
  // "outgoing" for the others. It goes through the same parser as a given text.
  std::optional<EdgeDirection> parsed = parse_direction(text ? std::string_view(*text) : absent);
  if (!parsed) return false;
  // Written only on success. The callers leave their variable uninitialised and may read it only
  // after a true result.
  direction = *parsed;
  return true;
}

// The list `edges` of add_edges: a sequence (not a str) whose items are all
// dicts; refused as a TypeError naming the argument.
struct DictSequence {
  using Value = std::vector<Ref>;
  static std::optional<Value> convert(PyObject* object) {
    // A str is itself a sequence and would pass the next test, so it is turned away first with an
    // error of its own.
    if (PyUnicode_Check(object)) {
      raise_str_not_sequence();
      return std::nullopt;
    }
    // A single dict passed without a list around it stops here as well, because PySequence_Check
    // is false for dicts. Sets and generators are refused in the same way.
    if (!PySequence_Check(object)) {
      raise_not_sequence(object);
      return std::nullopt;
    }
    // Gives back the same object for a list or tuple and a new list for other sequences, so the
    // loop below can index without calling into Python for each item.
    Ref fast = Ref::steal(PySequence_Fast(object, "edges must be a sequence"));
    if (!fast) return std::nullopt;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
    Value items;
    items.reserve(std::size_t(n));
    // The loop only checks types and takes references, so no Python code can resize the list
    // between reading n and the last item.
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
      if (!PyDict_Check(item)) return raise_cast_error(item, "dict");
      // Each dict gets a reference of its own, because `fast` is released on return and the
      // caller's list may change while the dicts are being read.
      items.push_back(Ref::borrow(item));
    }
    return items;
  }
};

// ---- writes ------------------------------------------------------------------------

constexpr Signature<arg::Str, arg::Str, arg::Str, arg::Opt<arg::F32>, arg::Opt<arg::Any>> kAddEdge{
    "add_edge",
    {required("from_id"), required("to_id"), required("edge_type"), optional("weight", "1.0"),
     optional("metadata")}};

PyObject* add_edge(VectorDatabase& db, std::string from_id, std::string to_id,
                   std::string edge_type, std::optional<float> weight,
                   std::optional<PyObject*> metadata) {
  // Looks at the store before the metadata is converted, so an unreachable store is reported first
  // and no conversion work is wasted.
  if (reach_store(db.inner) == nullptr) return nullptr;
  // Stays empty when the argument was omitted, which the store receives as an edge without
  // metadata.
  std::optional<util::Json> json;
  if (metadata) {
    json = pyobject_to_json(*metadata);
    if (!json) return nullptr;
  }
  auto write = [&](VectorStore& store) {
    // This is where the default weight takes effect, so it has to agree with the "1.0" in the
    // signature. The metadata is moved out, so the lambda can be run only once.
    return store.add_edge(from_id, to_id, edge_type, weight.value_or(1.0f), std::move(json));
  };
  if (!with_store<kWrite>(db.inner, write)) return nullptr;
  // Returns None for a new edge and for a replaced one; add_edges is the method that reports a
  // count.
  Py_RETURN_NONE;
}

// One string field of an edge dict: ValueError when missing, the cast
// TypeError when not a str.
bool read_edge_field(PyObject* dict, PyObject* key, const char* missing, std::string& out) {
  // The lookup returns a borrowed pointer, and the Ref takes a reference so that the value stays
  // alive while it is read. Null has two meanings: with no exception set the key is absent,
  // otherwise the lookup itself failed and that exception must be passed on.
  Ref value = Ref::borrow(PyDict_GetItemWithError(dict, key));
  if (!value) {
    if (!PyErr_Occurred()) raise(PyExc_ValueError, missing);
    return false;
  }
  auto text = extract_str(value.get());
  if (!text) return false;
  // `out` is changed only after the conversion worked.
  out = std::move(*text);
  return true;
}

// An edge dict: "from_id", "to_id" and "edge_type" required, "weight" (1.0)
// and "metadata" (none; a present None is JSON null) optional, other keys
// ignored.
std::optional<Edge> read_edge_dict(PyObject* dict) {
  // Shared by all calls, so a batch of 1000 edge dicts creates these key strings once and not 1000
  // times.
  static PyObject* const kFrom = interned("from_id");
  static PyObject* const kTo = interned("to_id");
  static PyObject* const kType = interned("edge_type");
  static PyObject* const kWeight = interned("weight");
  static PyObject* const kMetadata = interned("metadata");
  if (!kFrom || !kTo || !kType || !kWeight || !kMetadata) {
    return raise(PyExc_MemoryError, "cannot create edge keys");
  }
  Edge edge;
  // The fields are read in this order and the first problem ends the reading, so an empty dict
  // reports the missing 'from_id' and says nothing of the other two.
  if (!read_edge_field(dict, kFrom, "Edge dict missing 'from_id'", edge.from_id) ||
      !read_edge_field(dict, kTo, "Edge dict missing 'to_id'", edge.to_id) ||
      !read_edge_field(dict, kType, "Edge dict missing 'edge_type'", edge.edge_type)) {
    return std::nullopt;
  }
  // Only an absent key keeps the weight an Edge starts with. A present value is converted whatever
  // it is, None included, and a failed conversion rejects the dict.
  if (Ref weight = Ref::borrow(PyDict_GetItemWithError(dict, kWeight))) {
    auto value = extract_f32(weight.get());
    if (!value) return std::nullopt;
    edge.weight = *value;
  } else if (PyErr_Occurred()) {
    return std::nullopt;
  }
  if (Ref metadata = Ref::borrow(PyDict_GetItemWithError(dict, kMetadata))) {
    // The optional distinguishes no metadata from JSON null: an absent key leaves it empty, while
    // a converted value fills it. Empty after the conversion therefore means failure.
    edge.metadata = pyobject_to_json(metadata.get());
    if (!edge.metadata) return std::nullopt;
  } else if (PyErr_Occurred()) {
    return std::nullopt;
  }
  return edge;
}

constexpr Signature<DictSequence> kAddEdges{"add_edges", {required("edges")}};

// Converts every dict before it touches the store. If the third of three dicts lacks 'to_id', the
// call raises ValueError and the first two edges are not added either.
PyObject* add_edges(VectorDatabase& db, std::vector<Ref> dicts) {
  if (reach_store(db.inner) == nullptr) return nullptr;
  std::vector<Edge> edges;
  edges.reserve(dicts.size());
  for (const Ref& dict : dicts) {
    std::optional<Edge> edge = read_edge_dict(dict.get());
    if (!edge) return nullptr;
    edges.push_back(std::move(*edge));
  }
  // The whole batch goes to the store in one call under one exclusive lock, so no reader sees half
  // of it through this lock. The vector is moved, so this lambda too can run only once.
  const std::optional<uint64_t> added = with_store<kWrite>(
      db.inner, [&](VectorStore& store) { return store.add_edges(std::move(edges)); });
  if (!added) return nullptr;
  return PyLong_FromUnsignedLongLong(*added);
}

constexpr Signature<arg::Str, arg::Str, arg::Str> kRemoveEdge{
    "remove_edge", {required("from_id"), required("to_id"), required("edge_type")}};

PyObject* remove_edge(VectorDatabase& db, std::string from_id, std::string to_id,
                      std::string edge_type) {
  // A missing edge gives False and no error; the empty optional is kept for a store that could not
  // be written.
  const std::optional<bool> removed = with_store<kWrite>(
      db.inner, [&](VectorStore& store) { return store.remove_edge(from_id, to_id, edge_type); });
  if (!removed) return nullptr;
  return PyBool_FromLong(*removed ? 1 : 0);
}

// ---- reads -------------------------------------------------------------------------

constexpr Signature<arg::Str, arg::Str, arg::Str> kGetEdge{
    "get_edge", {required("from_id"), required("to_id"), required("edge_type")}};

// An edge is looked up by all three strings, so the same pair of ids can be connected by several
// edges of different types.
PyObject* get_edge(VectorDatabase& db, std::string from_id, std::string to_id,
                   std::string edge_type) {
  const auto found = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    return store.get_edge(from_id, to_id, edge_type);
  });
  // The outer optional reports whether the store could be read, the inner one whether the edge
  // exists. Testing only the outer one would dereference an empty edge.
  if (!found) return nullptr;
  const std::optional<Edge>& edge = *found;
  if (!edge) Py_RETURN_NONE;
  return edge_to_dict(*edge);
}

// The default direction appears twice: as quoted text here and as the value given to
// reach_with_direction below. The second one decides the behaviour, so both have to be changed
// together.
constexpr Signature<arg::Str, arg::Opt<arg::Str>, arg::Opt<arg::Str>> kGetEdges{
    "get_edges", {required("id"), optional("direction", "\"both\""), optional("edge_type")}};

PyObject* get_edges(VectorDatabase& db, std::string id, std::optional<std::string> direction,
                    std::optional<std::string> edge_type) {
  EdgeDirection parsed;
  if (!reach_with_direction(db, direction, "both", parsed)) return nullptr;
  // The edges are copied while the lock is held, since a later write could change the ones in the
  // store while the dicts are being built.
  const auto copied = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    return store.get_edges(id, parsed, type_filter(edge_type));
  });
  if (!copied) return nullptr;
  const std::vector<Edge>& edges = *copied;
  return edge_list(edges);
}

constexpr Signature<arg::Str, arg::Opt<arg::Str>, arg::Opt<arg::Str>> kNeighbors{
    "neighbors", {required("id"), optional("direction", "\"outgoing\""), optional("edge_type")}};

PyObject* neighbors(VectorDatabase& db, std::string id, std::optional<std::string> direction,
                    std::optional<std::string> edge_type) {
  EdgeDirection parsed;
  // The default here is "outgoing", while get_edges uses "both", so without a direction the two
  // methods can cover different edges of the same id.
  if (!reach_with_direction(db, direction, "outgoing", parsed)) return nullptr;
  const auto copied = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    return store.neighbors(id, parsed, type_filter(edge_type));
  });
  if (!copied) return nullptr;
  // The list is passed on as the store returned it; nothing here sorts it or drops repeated ids.
  const std::vector<std::string>& ids = *copied;
  return str_list(ids);
}

constexpr Signature<arg::Str, arg::Opt<arg::Str>, arg::Opt<arg::Str>> kNodeDegree{
    "node_degree", {required("id"), optional("direction", "\"both\""), optional("edge_type")}};

PyObject* node_degree(VectorDatabase& db, std::string id, std::optional<std::string> direction,
                      std::optional<std::string> edge_type) {
  EdgeDirection parsed;
  if (!reach_with_direction(db, direction, "both", parsed)) return nullptr;
  // Only a number leaves the lock, which makes this cheaper than taking the length of get_edges,
  // where every edge is copied and turned into a dict.
  const auto copied = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    return store.node_degree(id, parsed, type_filter(edge_type));
  });
  if (!copied) return nullptr;
  const uint64_t degree = *copied;
  return PyLong_FromUnsignedLongLong(degree);
}

constexpr char kNodeIdsName[] = "node_ids";

PyObject* node_ids(VectorDatabase& db) {
  // There is no argument to check, so with_store alone decides whether the call fails.
  const auto ids =
      with_store<kRead>(db.inner, [](const VectorStore& store) { return store.node_ids(); });
  if (!ids) return nullptr;
  return str_list(*ids);
}

constexpr char kEdgeCountName[] = "edge_count";

PyObject* edge_count(VectorDatabase& db) {
  const std::optional<uint64_t> count =
      with_store<kRead>(db.inner, [](const VectorStore& store) { return store.edge_count(); });
  if (!count) return nullptr;
  return PyLong_FromUnsignedLongLong(*count);
}

constexpr char kEdgeTypesName[] = "edge_types";

PyObject* edge_types(VectorDatabase& db) {
  const auto types =
      with_store<kRead>(db.inner, [](const VectorStore& store) { return store.edge_types(); });
  if (!types) return nullptr;
  return str_list(*types);
}

// ---- walks -------------------------------------------------------------------------

using WalkSignature =
    Signature<arg::Str, arg::Opt<arg::Str>, arg::Opt<arg::U64>, arg::Opt<arg::Str>>;

// Used together with the shared WalkSignature, which fixes the order start, direction, depth, type
// for both traverse methods. A changed order there changes both.
constexpr WalkSignature kTraverse{"traverse",
                                  {required("start_id"), optional("direction", "\"outgoing\""),
                                   optional("max_depth", "1"), optional("edge_type")}};

PyObject* traverse(VectorDatabase& db, std::string start_id, std::optional<std::string> direction,
                   std::optional<uint64_t> max_depth, std::optional<std::string> edge_type) {
  EdgeDirection parsed;
  if (!reach_with_direction(db, direction, "outgoing", parsed)) return nullptr;
  const auto copied = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    // The default of 1 replaces an omitted depth only; an explicit 0 is handed to the store as 0.
    return store.traverse(start_id, parsed, max_depth.value_or(1), type_filter(edge_type));
  });
  if (!copied) return nullptr;
  const std::vector<std::string>& ids = *copied;
  return str_list(ids);
}

constexpr WalkSignature kTraverseEdges{"traverse_edges",
                                       {required("start_id"), optional("direction", "\"outgoing\""),
                                        optional("max_depth", "1"), optional("edge_type")}};

PyObject* traverse_edges(VectorDatabase& db, std::string start_id,
                         std::optional<std::string> direction, std::optional<uint64_t> max_depth,
                         std::optional<std::string> edge_type) {
  EdgeDirection parsed;
  if (!reach_with_direction(db, direction, "outgoing", parsed)) return nullptr;
  const auto copied = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    return store.traverse_edges(start_id, parsed, max_depth.value_or(1), type_filter(edge_type));
  });
  if (!copied) return nullptr;
  const std::vector<TraversalHit>& hits = *copied;
  // A static array, so the lambda below can use it without capturing it. Its order is that of
  // `values` inside the lambda.
  static PyObject* const kKeys[] = {interned("id"), interned("depth"), interned("edge")};
  // The span is spelled out because the element type of list_of cannot be deduced from a vector.
  return list_of(std::span<const TraversalHit>(hits), [](const TraversalHit& hit) -> PyObject* {
    Ref values[] = {Ref::steal(py_str(hit.id)),
                    Ref::steal(PyLong_FromUnsignedLongLong(uint64_t(hit.depth))),
                    Ref::steal(edge_to_dict(hit.edge))};
    return dict_of(kKeys, values);
  });
}

constexpr Signature<arg::StrSeq, arg::Opt<arg::Str>, arg::Opt<arg::Str>> kExpand{
    "expand", {required("ids"), optional("direction", "\"outgoing\""), optional("edge_type")}};

// Takes several start ids but no depth, so wider steps need repeated calls or traverse.
PyObject* expand(VectorDatabase& db, std::vector<std::string> ids,
                 std::optional<std::string> direction, std::optional<std::string> edge_type) {
  EdgeDirection parsed;
  if (!reach_with_direction(db, direction, "outgoing", parsed)) return nullptr;
  const auto copied = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    return store.expand(ids, parsed, type_filter(edge_type));
  });
  if (!copied) return nullptr;
  const std::vector<std::string>& expanded = *copied;
  return str_list(expanded);
}

using PathSignature =
    Signature<arg::Str, arg::Str, arg::Opt<arg::Str>, arg::Opt<arg::U64>, arg::Opt<arg::Str>>;

constexpr PathSignature kHasPath{
    "has_path",
    {required("from_id"), required("to_id"), optional("direction", "\"outgoing\""),
     optional("max_depth", "10"), optional("edge_type")}};

PyObject* has_path(VectorDatabase& db, std::string from_id, std::string to_id,
                   std::optional<std::string> direction, std::optional<uint64_t> max_depth,
                   std::optional<std::string> edge_type) {
  EdgeDirection parsed;
  if (!reach_with_direction(db, direction, "outgoing", parsed)) return nullptr;
  const auto copied = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    // The depth limit is part of the answer: if the shortest path has 11 edges, the default of 10
    // gives False and max_depth=11 gives True.
    return store.has_path(from_id, to_id, parsed, max_depth.value_or(10), type_filter(edge_type));
  });
  if (!copied) return nullptr;
  const bool found = *copied;
  return PyBool_FromLong(found ? 1 : 0);
}

constexpr PathSignature kShortestPath{
    "shortest_path",
    {required("from_id"), required("to_id"), optional("direction", "\"outgoing\""),
     optional("max_depth", "10"), optional("edge_type")}};

PyObject* shortest_path(VectorDatabase& db, std::string from_id, std::string to_id,
                        std::optional<std::string> direction, std::optional<uint64_t> max_depth,
                        std::optional<std::string> edge_type) {
  EdgeDirection parsed;
  if (!reach_with_direction(db, direction, "outgoing", parsed)) return nullptr;
  const auto copied = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    return store.shortest_path(from_id, to_id, parsed, max_depth.value_or(10),
                               type_filter(edge_type));
  });
  if (!copied) return nullptr;
  const std::optional<std::vector<std::string>>& path = *copied;
  // No path within the limit is None and not an empty list, so callers can tell it apart without
  // looking at a length.
  if (!path) Py_RETURN_NONE;
  return str_list(*path);
}

// max_depth comes before direction here, unlike the other walks.
constexpr Signature<arg::Str, arg::Opt<arg::U64>, arg::Opt<arg::Str>, arg::Opt<arg::Str>> kSubgraph{
    "subgraph",
    {required("id"), optional("max_depth", "1"), optional("direction", "\"outgoing\""),
     optional("edge_type")}};

// The different order matters for positional calls: subgraph("a", 2) sets the depth, whereas
// traverse needs traverse("a", "outgoing", 2). The store's own subgraph also takes the depth
// before the direction.
PyObject* subgraph(VectorDatabase& db, std::string id, std::optional<uint64_t> max_depth,
                   std::optional<std::string> direction, std::optional<std::string> edge_type) {
  EdgeDirection parsed;
  if (!reach_with_direction(db, direction, "outgoing", parsed)) return nullptr;
  const auto copied = with_store<kRead>(db.inner, [&](const VectorStore& store) {
    return store.subgraph(id, max_depth.value_or(1), parsed, type_filter(edge_type));
  });
  if (!copied) return nullptr;
  const Subgraph& graph = *copied;
  static PyObject* const kKeys[] = {interned("node_ids"), interned("edges")};
  // Both lists come from one Subgraph copied under a single lock hold, so the ids and the edges
  // belong to the same state of the graph.
  Ref values[] = {Ref::steal(str_list(graph.node_ids)), Ref::steal(edge_list(graph.edges))};
  return dict_of(kKeys, values);
}

// Runs at library load, like the registration of the read methods, and adds to the same class
// name. The parameter types of each function must follow its signature: arg::Opt<arg::U64>, for
// example, arrives as std::optional<uint64_t>, and DictSequence as a vector of Ref.
const bool kEdgeMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method<kAddEdge, &add_edge>(
            "Adds the edge (from_id, to_id, edge_type), or replaces the weight and metadata of "
            "the existing one; logged before it is applied."),
        method<kAddEdges, &add_edges>(
            "Adds a list of edge dicts ('from_id', 'to_id', 'edge_type', optional 'weight' and "
            "'metadata') under one log sync; returns how many did not exist before."),
        method<kRemoveEdge, &remove_edge>("Removes one edge; returns whether it existed."),
        method<kGetEdge, &get_edge>("The edge dict of one edge, or None."),
        method<kGetEdges, &get_edges>(
            "The edges of an id in a direction ('outgoing', 'incoming' or 'both'), optionally of "
            "one type, as edge dicts."),
        method<kNeighbors, &neighbors>(
            "The ids across the edges of an id, one per edge, in list order."),
        method<kNodeDegree, &node_degree>(
            "The number of edges of an id in a direction, optionally of one type."),
        method_noargs<kNodeIdsName, &node_ids>("Every id that has held an edge."),
        method_noargs<kEdgeCountName, &edge_count>("The number of edges."),
        method_noargs<kEdgeTypesName, &edge_types>("The distinct types of the edges."),
        method<kTraverse, &traverse>(
            "The ids reachable from start_id within max_depth edges, breadth first, in discovery "
            "order, without start_id."),
        method<kTraverseEdges, &traverse_edges>(
            "As traverse, with each id's depth and the edge that first reached it: dicts with "
            "'id', 'depth' and 'edge'."),
        method<kExpand, &expand>("The given ids together with their direct neighbours, each once."),
        method<kHasPath, &has_path>(
            "Whether a path of at most max_depth edges leads from from_id to to_id."),
        method<kShortestPath, &shortest_path>(
            "The ids along a path with the fewest edges (at most max_depth) from from_id to "
            "to_id, or None."),
        method<kSubgraph, &subgraph>(
            "The ids within max_depth edges of id (id included) and every edge among them: a "
            "dict with 'node_ids' and 'edges'."),
    },
    {},
    {},
});

}  // namespace

}  // namespace vorbix::py
