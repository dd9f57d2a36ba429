// Item parsing for `set`: lists of item dicts (single-vector and multi-vector
// databases) and the keyword lists, turned into plain store items before any
// store lock is taken.
// Runs with the interpreter lock held; a failure returns nullopt with the
// Python exception of the first bad item and keeps nothing.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "python/src/conversions.h"
#include "src/util/json.h"
#include "src/vector/store/vector_store.h"

namespace vorbix::py {

// One item of a single-vector batch: a vector from its "vector" key, or a
// document to embed and an empty vector until the caller embeds it.
struct ParsedItem {
  std::string id;
  FloatVector vector;
  std::optional<std::string> text;      // indexed for full-text search
  std::optional<std::string> document;  // embedded into `vector`
  util::Json metadata;
};

// One item of a multi-vector batch: at least one token vector.
struct ParsedMultiVecItem {
  std::string id;
  std::vector<FloatVector> vectors;
  util::Json metadata;
};

// The item dicts of `list` (a list, subclasses included), in order. A "text"
// value is also added to object metadata under "text".
std::optional<std::vector<ParsedItem>> parse_batch_items_with_text(PyObject* list);

// The item dicts of a multi-vector database's `list`: "id", "vectors",
// "metadata"; every other key is ignored.
std::optional<std::vector<ParsedMultiVecItem>> parse_multi_vec_items(PyObject* list);

// Pairs id i with vector i and metadata i. `metadatas` is a list or nullptr;
// a missing element (a short list, or no list) gives an empty object, a None
// element JSON null. The caller has checked that the counts agree.
std::optional<std::vector<BatchItem>> build_keyword_batch(std::vector<std::string> ids,
                                                          std::vector<FloatVector> vectors,
                                                          PyObject* metadatas);

}  // namespace vorbix::py
