// Item parsing for `set`.
// Called with the interpreter lock held and no store lock. Converting a value
// may run Python code that changes the list or dict being walked, so every
// item and value is held by a strong reference while it is read.
#include "python/src/parsing.h"

#include "python/src/binding/errors.h"
#include "python/src/binding/extract.h"
#include "python/src/binding/ref.h"

namespace vorbix::py {

namespace {

// Interned item keys, made once.
struct ItemKeys {
  // Each call hands back a new reference that nothing here releases, so the pointers stay usable
  // for every later lookup. A failed call leaves nullptr, which ok() detects.
  PyObject* id = PyUnicode_InternFromString("id");
  PyObject* vector = PyUnicode_InternFromString("vector");
  PyObject* vectors = PyUnicode_InternFromString("vectors");
  PyObject* document = PyUnicode_InternFromString("document");
  PyObject* metadata = PyUnicode_InternFromString("metadata");
  PyObject* text = PyUnicode_InternFromString("text");

  bool ok() const { return id && vector && vectors && document && metadata && text; }
};

const ItemKeys* item_keys() {
  // The keys are built on the first call, but ok() is tested on each one, so a parser that gets
  // nullptr can return at once with the MemoryError set.
  static const ItemKeys keys;
  if (!keys.ok()) {
    raise(PyExc_MemoryError, "cannot create item keys");
    return nullptr;
  }
  return &keys;
}

// The value under `key`: a strong reference, an empty Ref when the key is
// missing, or nullopt with an exception set when the lookup failed.
std::optional<Ref> lookup(PyObject* dict, PyObject* key) {
  // Returns a borrowed reference, and nullptr both for an absent key and for a failed lookup (a
  // key comparison that raised, say). Only the pending exception tells the two apart.
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr) {
    if (PyErr_Occurred()) return std::nullopt;
    return Ref();
  }
  return Ref::borrow(value);
}

// Walks `list` by index while the index is below both the length it had when
// the walk began and its current length. visit(i, item) returns false on
// failure.
template <typename Visit>
bool walk_list(PyObject* list, Visit&& visit) {
  const Py_ssize_t initial = PyList_GET_SIZE(list);
  // The current length is read again on each turn because visit can run Python code that resizes
  // the list. If a list of 3 shrinks to 1 during item 0, the walk ends at i = 1 and still
  // succeeds; if it grows from 2 to 5, only the first 2 are visited.
  for (Py_ssize_t i = 0; i < initial && i < PyList_GET_SIZE(list); ++i) {
    // PyList_GET_ITEM checks no bounds and gives a borrowed pointer: the loop condition has just
    // proved the index, and the Ref keeps the item alive even if visit removes it from the list.
    Ref item = Ref::borrow(PyList_GET_ITEM(list, i));
    if (!visit(i, item.get())) return false;
  }
  return true;
}

// "id" of the item at `index`, common to both item kinds.
std::optional<std::string> item_id(PyObject* item, Py_ssize_t index, const ItemKeys& keys) {
  // The outer optional reports a failed lookup, whose exception is already set; an empty Ref
  // inside it means the key is absent, which gets its own error naming the index.
  auto id = lookup(item, keys.id);
  if (!id) return std::nullopt;
  if (!*id) return raise_format(PyExc_ValueError, "Item at index {} missing 'id' field", index);
  return extract_str(id->get());
}

// "metadata": missing gives an empty object; any present value, None
// included, is converted.
std::optional<util::Json> item_metadata(PyObject* item, const ItemKeys& keys) {
  auto metadata = lookup(item, keys.metadata);
  if (!metadata) return std::nullopt;
  // An object rather than null, so that a "text" value can still be added to it later.
  if (!*metadata) return util::Json::object();
  return pyobject_to_json(metadata->get());
}

}  // namespace

// Each item is built in a local ParsedItem and appended only after all its fields have passed. The
// first failure ends the walk and drops the items collected so far; an empty list gives an empty
// vector, not nullopt.
std::optional<std::vector<ParsedItem>> parse_batch_items_with_text(PyObject* list) {
  const ItemKeys* keys = item_keys();
  if (keys == nullptr) return std::nullopt;
  std::vector<ParsedItem> out;
  bool ok = walk_list(list, [&](Py_ssize_t i, PyObject* item) {
    if (!PyDict_Check(item)) {
      raise_format(PyExc_ValueError, "Item at index {} must be a dict", i);
      return false;
    }
    ParsedItem parsed;
    // Read before the other fields because their error messages quote the id; until it is known,
    // errors can only give the index.
    auto id = item_id(item, i, *keys);
    if (!id) return false;
    parsed.id = std::move(*id);

    auto document = lookup(item, keys->document);
    if (!document) return false;
    if (*document) {
      // A key that is present with the value None counts as present, so it is refused here instead
      // of being treated as missing.
      if (!PyUnicode_Check(document->get())) {
        raise_format(PyExc_ValueError, "Item '{}': 'document' must be a string", parsed.id);
        return false;
      }
      auto text = extract_str(document->get());
      if (!text) return false;
      parsed.document = std::move(*text);
    }

    auto vector = lookup(item, keys->vector);
    if (!vector) return false;
    // Tested before the vector is converted, so a conflicting item fails without that work. What
    // counts is that a document was given, not its length.
    if (*vector && parsed.document) {
      raise_format(PyExc_ValueError,
                   "Item '{}': cannot have both 'vector' and 'document' - use one or the other",
                   parsed.id);
      return false;
    }
    if (*vector) {
      auto values = extract_f32_sequence(vector->get());
      if (!values) return false;
      parsed.vector = std::move(*values);
    } else if (!parsed.document) {
      raise_format(PyExc_ValueError, "Item '{}' must have either 'vector' or 'document' field",
                   parsed.id);
      return false;
    }

    // Must come before the "text" step, which both inspects and extends the converted metadata.
    auto metadata = item_metadata(item, *keys);
    if (!metadata) return false;
    parsed.metadata = std::move(*metadata);

    auto text = lookup(item, keys->text);
    if (!text) return false;
    if (*text) {
      if (!PyUnicode_Check(text->get())) {
        raise_format(PyExc_ValueError, "Item '{}': 'text' must be a string", parsed.id);
        return false;
      }
      auto value = extract_str(text->get());
      if (!value) return false;
      // Metadata that is not an object, such as the JSON null made from None, is left as it is,
      // and the text then lives only in parsed.text. With metadata {"a": 1} and text "hi", the
      // metadata becomes {"a": 1, "text": "hi"}.
      if (parsed.metadata.is_object()) {
        if (parsed.metadata.contains("text")) {
          raise_format(
              PyExc_ValueError,
              "Item '{}': cannot have both 'text' field and 'metadata.text' - use one or the other",
              parsed.id);
          return false;
        }
        // Copied here because the same string is moved into parsed.text just below; swapping the
        // two would store a moved-from value.
        parsed.metadata["text"] = *value;
      }
      parsed.text = std::move(*value);
    }
    out.push_back(std::move(parsed));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<ParsedMultiVecItem>> parse_multi_vec_items(PyObject* list) {
  const ItemKeys* keys = item_keys();
  if (keys == nullptr) return std::nullopt;
  std::vector<ParsedMultiVecItem> out;
  bool ok = walk_list(list, [&](Py_ssize_t i, PyObject* item) {
    if (!PyDict_Check(item)) {
      raise_format(PyExc_ValueError, "Item at index {} must be a dict", i);
      return false;
    }
    ParsedMultiVecItem parsed;
    auto id = item_id(item, i, *keys);
    if (!id) return false;
    parsed.id = std::move(*id);

    auto vectors = lookup(item, keys->vectors);
    if (!vectors) return false;
    if (!*vectors) {
      raise_format(PyExc_ValueError, "Item '{}' missing 'vectors' field (multi-vector store)",
                   parsed.id);
      return false;
    }
    auto tokens = extract_multi_vector_query(vectors->get());
    if (!tokens) return false;
    // Upholds the rule that a ParsedMultiVecItem has at least one token vector, even when the
    // conversion itself succeeded.
    if (tokens->empty()) {
      raise_format(PyExc_ValueError, "Item '{}': 'vectors' must not be empty", parsed.id);
      return false;
    }
    parsed.vectors = std::move(*tokens);

    auto metadata = item_metadata(item, *keys);
    if (!metadata) return false;
    parsed.metadata = std::move(*metadata);
    out.push_back(std::move(parsed));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Both vectors are taken by value so that their elements can be moved into the batch. The loop is
// bounded by ids alone and indexes vectors unchecked, hence the need for equal counts.
std::optional<std::vector<BatchItem>> build_keyword_batch(std::vector<std::string> ids,
                                                          std::vector<FloatVector> vectors,
                                                          PyObject* metadatas) {
  std::vector<BatchItem> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    util::Json metadata = util::Json::object();
    // The length is read on each turn, since converting an earlier element may have changed the
    // list. With 3 ids and 1 metadata element, items 1 and 2 keep the empty object.
    if (metadatas != nullptr && Py_ssize_t(i) < PyList_GET_SIZE(metadatas)) {
      Ref element = Ref::borrow(PyList_GET_ITEM(metadatas, Py_ssize_t(i)));
      auto converted = pyobject_to_json(element.get());
      if (!converted) return std::nullopt;
      metadata = std::move(*converted);
    }
    out.push_back(BatchItem{std::move(ids[i]), Vector{std::move(vectors[i])}, std::move(metadata)});
  }
  return out;
}

}  // namespace vorbix::py
