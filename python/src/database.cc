// The `VectorDatabase` class: the object's fields and lifetime, its type
// export, the properties, and `set` with its five call forms.
// Every entry runs with the interpreter lock held, except the stretches of
// `set` that release it to write a batch under the exclusive store lock.
#include "python/src/database.h"

#include <unistd.h>

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/gil.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/module.h"
#include "python/src/binding/registry.h"
#include "python/src/conversions.h"
#include "python/src/parsing.h"
#include "python/src/store_access.h"
#include "python/src/store_ops.h"
#include "src/vorb/storage_error.h"

namespace vorbix::py {

// The process id is taken here once, when the handle is made, and is const from then on;
// reach_store and release_store_share compare it with the current process to recognize a handle
// inherited across fork.
StoreHandle::StoreHandle(VectorStore s) : store(std::move(s)), owner_pid(::getpid()) {}

SharedStore make_store_handle(VectorStore store) {
  return std::make_shared<StoreHandle>(std::move(store));
}

// Reads only the const owner_pid, so it needs no store lock and cannot block on a lock that was
// held at the moment of the fork. The handle must not be empty, since it is dereferenced
// unchecked.
StoreHandle* reach_store(const SharedStore& handle) {
  if (handle->owner_pid != ::getpid()) {
    raise(PyExc_RuntimeError, vorb::kForeignProcessMessage);
    return nullptr;
  }
  return handle.get();
}

void release_store_share(SharedStore& handle) {
  // An empty handle skips this branch and the next, its use count being 0, and reaches the plain
  // reset, which does nothing.
  if (handle && handle->owner_pid != ::getpid()) {
    // Deliberately leaked: see the header.
    new SharedStore(std::move(handle));
    // The move left `handle` empty, so the shared_ptr member's own destructor later finds nothing
    // to destroy in this process.
    return;
  }
  if (handle.use_count() == 1 && PyGILState_Check()) {
    // The last share: the store waits for its background merges as it goes, so other threads
    // run meanwhile. Every share is taken and dropped with the interpreter lock held, so the
    // count cannot grow under us.
    SharedStore last = std::move(handle);
    // The reset happens inside the callback, so the store is destroyed while the interpreter lock
    // is released; left to the end of the scope, `last` would be destroyed with the lock held
    // again.
    without_gil([&] { last.reset(); });
    return;
  }
  // Reached with other shares alive, where this only lowers the count, or when the thread lacks
  // the interpreter lock and so has none to release.
  handle.reset();
}

// collections_cache is absent from the list because its default initializer allocates it, which is
// why traverse and clear may dereference it without a check.
VectorDatabase::VectorDatabase(SharedStore inner_, std::string path_, std::string store_path_,
                               uint64_t dimensions_, bool is_persistent_, bool is_multi_vector_,
                               Ref embedding_fn_)
    : inner(std::move(inner_)),
      path(std::move(path_)),
      store_path(std::move(store_path_)),
      dimensions(dimensions_),
      is_persistent(is_persistent_),
      is_multi_vector(is_multi_vector_),
      embedding_fn(std::move(embedding_fn_)) {}

// Runs before the members are destroyed and leaves `inner` empty, so the last share goes through
// the fork and interpreter lock handling rather than through a plain shared_ptr destructor.
VectorDatabase::~VectorDatabase() { release_store_share(inner); }

int VectorDatabase::traverse(visitproc visit, void* arg) {
  // Py_VISIT skips a null pointer, as when no embedding function was given, and returns from
  // traverse at once if the visitor gives a nonzero result.
  Py_VISIT(embedding_fn.get());
  for (auto& [name, handle] : collections_cache->by_name) Py_VISIT(handle.get());
  return 0;
}

// Breaks reference cycles, such as an embedding function that refers back to this database.
// Dropping a reference may run Python code that reaches this object again, so the fields are
// emptied first.
void VectorDatabase::clear() {
  Ref fn = std::move(embedding_fn);
  auto cached = std::move(collections_cache->by_name);
  // A moved-from map is valid but its contents are unspecified; the explicit clear makes it surely
  // empty.
  collections_cache->by_name.clear();
  // The references go when `fn` and `cached` leave scope, after the fields
  // no longer point to them.
}

namespace {

// ---- properties --------------------------------------------------------------

PyObject* get_ef_search(VectorDatabase& db) {
  const std::optional<uint64_t> value =
      with_store<kRead>(db.inner, [](const VectorStore& store) { return store.ef_search(); });
  if (!value) return nullptr;
  return PyLong_FromUnsignedLongLong(*value);
}

bool set_ef_search(Call<VectorDatabase>& call, uint64_t value) {
  return with_store<kWrite>(call.self.inner, call.borrow,
                            [&](VectorStore& store) { store.set_ef_search(value); })
      .has_value();
}

PyObject* get_dimensions(VectorDatabase& db) { return PyLong_FromUnsignedLongLong(db.dimensions); }

PyObject* get_is_multi_vector(VectorDatabase& db) { return PyBool_FromLong(db.is_multi_vector); }

PyObject* get_embedding_fn(VectorDatabase& db) {
  // None needs a reference of its own like any other object: borrow takes a new one and release
  // hands it to the caller.
  return Ref::borrow(db.embedding_fn ? db.embedding_fn.get() : Py_None).release();
}

// ---- set ------------------------------------------------------------------------

constexpr char kNoEmbeddingFn[] =
    "No embedding function configured. Pass embedding_fn to open() or provide vectors directly.";

PyObject* stored_count(uint64_t n) { return PyLong_FromUnsignedLongLong(n); }

// The batch road: one set_batch with the interpreter lock released under the
// exclusive store lock.
PyObject* store_batch(const SharedStore& inner, std::vector<BatchItem> items) {
  const auto slots = with_store<kWriteWithoutGil>(
      inner, [&](VectorStore& store) { return store.set_batch(std::move(items)); });
  if (!slots) return nullptr;
  // Counts the slots set_batch returned, since `items` has been moved into the store by then.
  return stored_count(slots->size());
}

PyObject* set_keyword_documents(VectorDatabase& db, const SharedStore& inner,
                                std::vector<std::string> ids, std::vector<std::string> documents,
                                bool vectors_given, PyObject* metadatas) {
  if (ids.size() != documents.size()) {
    return raise_format(PyExc_ValueError, "ids and documents must have same length: {} vs {}",
                        ids.size(), documents.size());
  }
  if (vectors_given) return raise(PyExc_ValueError, "Cannot provide both vectors and documents");
  if (!db.embedding_fn) return raise(PyExc_ValueError, kNoEmbeddingFn);
  // The embedding function is Python code, so it runs before store_batch takes the store lock.
  auto embeddings = call_embedding_fn(db.embedding_fn.get(), documents);
  if (!embeddings) return nullptr;
  auto items = build_keyword_batch(std::move(ids), std::move(*embeddings), metadatas);
  if (!items) return nullptr;
  return store_batch(inner, std::move(*items));
}

PyObject* set_keyword_vectors(const SharedStore& inner, std::vector<std::string> ids,
                              std::vector<FloatVector> vectors, PyObject* metadatas) {
  // Checked before the batch is built, so 3 ids with 2 vectors raise "3 vs 2" and nothing is
  // written.
  if (ids.size() != vectors.size()) {
    return raise_format(PyExc_ValueError, "ids and vectors must have same length: {} vs {}",
                        ids.size(), vectors.size());
  }
  auto items = build_keyword_batch(std::move(ids), std::move(vectors), metadatas);
  if (!items) return nullptr;
  return store_batch(inner, std::move(*items));
}

PyObject* set_single(VectorDatabase& db, const SharedStore& inner, PyObject* id_object,
                     std::optional<FloatVector> vector, std::optional<PyObject*> metadata,
                     std::optional<std::string> document) {
  auto id = extract_str(id_object);
  if (!id) return nullptr;
  if (vector && document) return raise(PyExc_ValueError, "Cannot provide both vector and document");
  FloatVector values;
  if (vector) {
    values = std::move(*vector);
  } else if (document) {
    if (!db.embedding_fn) return raise(PyExc_ValueError, kNoEmbeddingFn);
    const std::string texts[] = {std::move(*document)};
    auto embeddings = call_embedding_fn(db.embedding_fn.get(), texts);
    if (!embeddings) return nullptr;
    // Exactly one text was passed, so the first embedding is the one for this document.
    values = std::move(embeddings->front());
  } else {
    return raise(PyExc_ValueError, "vector or document required when id is a string");
  }
  // A record set without metadata gets an empty object, not null.
  util::Json json = util::Json::object();
  if (metadata) {
    auto converted = pyobject_to_json(*metadata);
    if (!converted) return nullptr;
    json = std::move(*converted);
  }
  // One record keeps the interpreter lock, also while the log is synced.
  auto write = [&](VectorStore& store) { return store.set(*id, values, std::move(json)); };
  if (!with_store<kWrite>(inner, write)) return nullptr;
  return stored_count(1);
}

// Parses the whole list before taking the lock, so a malformed item fails the call with nothing
// stored. All items are then written under one hold of the lock.
PyObject* set_multi_vector_items(const SharedStore& inner, PyObject* list) {
  auto items = parse_multi_vec_items(list);
  if (!items) return nullptr;
  // The first refused item ends the loop; the items before it stay stored.
  auto write = [&](VectorStore& store) -> StoreResult<void> {
    for (ParsedMultiVecItem& item : *items) {
      VX_RETURN_IF_ERROR(
          store_multi_vector(store, item.id, item.vectors, std::move(item.metadata)));
    }
    return {};
  };
  // If the third of five items is refused, the call raises and reports no count, though the first
  // two are stored.
  if (!with_store<kWriteWithoutGil>(inner, write)) return nullptr;
  return stored_count(items->size());
}

PyObject* set_items(VectorDatabase& db, const SharedStore& inner, PyObject* list) {
  auto items = parse_batch_items_with_text(list);
  if (!items) return nullptr;

  std::vector<std::string> documents;
  for (const ParsedItem& item : *items) {
    if (item.document) documents.push_back(*item.document);
  }
  if (!documents.empty()) {
    if (!db.embedding_fn) return raise(PyExc_ValueError, kNoEmbeddingFn);
    auto embeddings = call_embedding_fn(db.embedding_fn.get(), documents);
    if (!embeddings) return nullptr;
    std::size_t j = 0;
    // `j` advances only on items with a document. For a list of document, vector, document,
    // embeddings 0 and 1 go to items 0 and 2, and item 1 keeps its own vector.
    for (ParsedItem& item : *items) {
      if (item.document) item.vector = std::move((*embeddings)[j++]);
    }
  }
  bool has_text = false;
  // One item with text is enough to send the whole list down the text road below; a list without
  // any never switches text search on.
  for (const ParsedItem& item : *items) has_text = has_text || item.text.has_value();

  if (!has_text) {
    std::vector<BatchItem> batch;
    batch.reserve(items->size());
    for (ParsedItem& item : *items) {
      batch.push_back(
          BatchItem{std::move(item.id), Vector{std::move(item.vector)}, std::move(item.metadata)});
    }
    return store_batch(inner, std::move(batch));
  }

  std::vector<ListItem> records;
  records.reserve(items->size());
  for (ParsedItem& item : *items) {
    records.push_back(ListItem{std::move(item.id), std::move(item.vector), std::move(item.metadata),
                            std::move(item.text)});
  }
  auto write = [&](VectorStore& store) -> StoreResult<void> {
    // Comes first under the same lock hold, so if it fails, no record of the list has been
    // written.
    VX_RETURN_IF_ERROR(enable_text_search(store, std::nullopt));
    return set_list_with_text(store, std::move(records));
  };
  if (!with_store<kWriteWithoutGil>(inner, write)) return nullptr;
  // Only the members of the items were moved out; the vector still has its full length.
  return stored_count(items->size());
}

// Types, names and the parameters of set() correspond by position, so a change to one must be made
// in all three. The first argument is Any because set() itself tells an id from a list.
constexpr Signature<arg::Opt<arg::Any>, arg::Opt<arg::F32Seq>, arg::Opt<arg::Dict>,
                    arg::Opt<arg::StrSeq>, arg::Opt<arg::F32Seqs>, arg::Opt<arg::List>,
                    arg::Opt<arg::Str>, arg::Opt<arg::StrSeq>>
    kSet{"set",
         {optional("id_or_items"), optional("vector"), optional("metadata"), keyword_only("ids"),
          keyword_only("vectors"), keyword_only("metadatas"), keyword_only("document"),
          keyword_only("documents")}};

PyObject* set(VectorDatabase& db, std::optional<PyObject*> id_or_items,
              std::optional<FloatVector> vector, std::optional<PyObject*> metadata,
              std::optional<std::vector<std::string>> ids,
              std::optional<std::vector<FloatVector>> vectors, std::optional<PyObject*> metadatas,
              std::optional<std::string> document,
              std::optional<std::vector<std::string>> documents) {
  // Comes before every argument check, so in a forked child even a call with wrong arguments gets
  // the RuntimeError.
  if (reach_store(db.inner) == nullptr) return nullptr;
  // Held for the whole call, also while the interpreter lock is released.
  const SharedStore inner = db.inner;
  PyObject* metadata_list = metadatas.value_or(nullptr);
  // Tested before the ids and vectors pair: a call with ids, documents and vectors must land here,
  // where it is refused, instead of storing the vectors and dropping the documents.
  if (ids && documents) {
    return set_keyword_documents(db, inner, std::move(*ids), std::move(*documents),
                                 vectors.has_value(), metadata_list);
  }
  if (ids && vectors) {
    return set_keyword_vectors(inner, std::move(*ids), std::move(*vectors), metadata_list);
  }
  // Also reached by ids alone, without documents or vectors.
  if (!id_or_items) {
    return raise(PyExc_ValueError,
                 "set() requires either (id, vector) or a list of items or (ids=, vectors=)");
  }
  if (PyUnicode_Check(*id_or_items)) {
    return set_single(db, inner, *id_or_items, std::move(vector), metadata, std::move(document));
  }
  if (PyList_Check(*id_or_items)) {
    // The kind of store, not the shape of the items, picks the parser.
    if (db.is_multi_vector) return set_multi_vector_items(inner, *id_or_items);
    return set_items(db, inner, *id_or_items);
  }
  // A tuple of items ends here too, as only list and its subclasses pass the check above.
  return raise(PyExc_ValueError, "First argument must be a string (id) or list of dicts");
}

// The constant exists for its initializer, which registers the group when the module is loaded.
// database_changes.cc registers further methods under the same class name.
const bool kDatabaseMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method<kSet, &set>(
            "Inserts or replaces records: set(id, vector, metadata), set(id, document=...), "
            "set([{'id', 'vector' or 'document', 'metadata', 'text'}, ...]), "
            "set(ids=, vectors=, metadatas=) or set(ids=, documents=, metadatas=). Returns the "
            "number of records stored."),
    },
    {
        property<&get_ef_search, arg::U64, &set_ef_search>(
            "ef_search", "The default search width of the store."),
        readonly_property<&get_dimensions>("dimensions",
                                           "The vector dimension count fixed at open."),
        readonly_property<&get_is_multi_vector>("is_multi_vector",
                                                "Whether the store holds token vector sets."),
        readonly_property<&get_embedding_fn>("embedding_fn",
                                             "The embedding function given to open, or None."),
    },
    {},
});

const bool kExportDatabase = register_module_export(
    {"vorbix", 1, VectorDatabase::kClassName, [](PyObject*) -> PyObject* {
       PyTypeObject* type = ensure_type<VectorDatabase>(
           "An embedded vector database: records of an id, a float32 vector, JSON metadata and "
           "optional text, searched by HNSW. Made by vorbix.open().");
       // The type pointer is turned into a new reference for the caller; nullptr is passed on when
       // the type could not be made.
       return type == nullptr ? nullptr : Ref::borrow(reinterpret_cast<PyObject*>(type)).release();
     }});

}  // namespace

}  // namespace vorbix::py
