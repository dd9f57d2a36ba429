// Translation of filter dicts into MetadataFilter trees.
// Runs with the interpreter lock held; reads only the caller's objects and
// touches no store state.
#pragma once

#include <Python.h>

#include <optional>

#include "src/vector/metadata/metadata_filter.h"

namespace vorbix::py {

// Translates a filter dict (subclasses included; callers refuse other types
// when binding their arguments). "$and" wins over "$or", which wins over
// "$not"; otherwise every item is a field condition, in dict order: an
// operator dict ("$eq", "$ne", "$gt", "$gte", "$lt", "$lte", "$in",
// "$contains") or a plain value meaning equality. One condition stands
// alone, any other number becomes one flat And. Returns nullopt with the
// exception of the first failure.
std::optional<MetadataFilter> parse_filter(PyObject* filter);

}  // namespace vorbix::py
