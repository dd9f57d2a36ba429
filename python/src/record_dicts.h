// Record dicts: the {"id", "vector", "metadata"} dicts that report one record,
// and the plain copy of a record taken under the store lock to build one from.
// Copies are made under the store lock without the interpreter lock being
// needed; dicts are built with the interpreter lock and no store lock.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "src/util/json.h"
#include "src/vector/store/store_search.h"
#include "src/vector/store/vector_store.h"

namespace vorbix::py {

// What a record without metadata reports: `get` and iteration an empty dict,
// `items` None.
enum class MissingMetadata { kEmptyDict, kNone };

// A live record copied out of the store.
struct RecordCopy {
  std::vector<float> vector;
  std::optional<util::Json> metadata;  // empty: the record has none
};

// The live record of `id`, or nullopt. Needs the store lock (shared).
std::optional<RecordCopy> copy_live_record(const VectorStore& store, std::string_view id);

// A new record dict; `metadata` nullptr for a record without metadata. Needs
// the interpreter lock; nullptr with an exception set on failure.
PyObject* record_dict(std::string_view id, std::span<const float> vector,
                      const util::Json* metadata, MissingMetadata missing);

}  // namespace vorbix::py
