// Named collections of a persistent database: collection, collections and
// delete_collection. Each collection is a store of its own under
// P/"collections", reached through its own `VectorDatabase`, which the parent
// caches by name.
// All three keep the interpreter lock. Locks are taken down the tree only:
// the parent's cache lock, then a child's store lock, then the child's cache
// lock. No Python code runs while one of them is held (garbage collection is
// paused while a child object is made under the cache lock, so that no
// finalizer can run there), and every wait for one lets other threads run.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/methods.h"
#include "python/src/binding/ref.h"
#include "python/src/binding/registry.h"
#include "python/src/collection_files.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/store_access.h"
#include "python/src/store_ops.h"
#include "src/util/fs.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::py {

namespace {

constexpr char kNeedsPersistence[] = "Collections require persistent storage";

// No garbage collection (and so no finalizer) runs while it lives.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

bool check_name(const std::string& name) {
  if (name.empty()) {
    raise(PyExc_ValueError, "Collection name cannot be empty");
    return false;
  }
  if (!is_valid_collection_name(name)) {
    raise(PyExc_ValueError,
          "Collection name must contain only alphanumeric characters and underscores");
    return false;
  }
  if (name.size() > max_collection_name_bytes()) {
    raise_format(PyExc_ValueError,
                 "Collection name is too long: {} bytes, at most {} (the files of a collection "
                 "are named after it)",
                 name.size(), max_collection_name_bytes());
    return false;
  }
  return true;
}

// Whether the call may make or remove files of the database's store; else the exception is set.
// A forked child would make them in the opening process's store, and a store whose folder was
// moved or replaced since the open would make that folder again at its old path (or, through a
// re-pointed link, in another store's folder).
bool may_make_files_of(VectorDatabase& db) {
  return with_store<kRead>(db.inner, [](const VectorStore& store) -> StoreResult<void> {
           const StorageFile* storage = store.storage_file();
           return storage == nullptr ? StoreResult<void>() : storage->check_folder();
         }).has_value();
}

VectorDatabase& child_database(const Ref& object) {
  return as_instance<VectorDatabase>(object.get())->value();
}

// ---- collection ----------------------------------------------------------------------

constexpr Signature<arg::Str, arg::Opt<arg::Any>> kCollection{
    "collection", {required("name"), optional("embedding_fn")}};

PyObject* collection(VectorDatabase& db, std::string name, std::optional<PyObject*> embedding_fn) {
  if (!check_name(name)) return nullptr;
  if (!db.is_persistent) return raise(PyExc_ValueError, kNeedsPersistence);
  CollectionsCache& cache = *db.collections_cache;
  {
    auto guard = StoreLockGuard::acquire_with_gil(cache.lock, LockMode::kShared);
    if (auto it = cache.by_name.find(name); it != cache.by_name.end()) {
      return Ref(it->second).release();
    }
  }
  if (!may_make_files_of(db)) return nullptr;

  // Held from the second look-up until the new handle is cached, so that two
  // threads asking for one new name open its store once.
  std::optional<std::string> dir_failure;
  std::optional<std::string> leftover_failure;
  std::optional<StoreError> open_failure;
  Ref child;
  {
    auto guard = StoreLockGuard::acquire_with_gil(cache.lock, LockMode::kExclusive);
    if (auto it = cache.by_name.find(name); it != cache.by_name.end()) {
      return Ref(it->second).release();
    }
    util::FileSystem& fs = util::default_file_system();
    const std::string dir = collections_dir(db.store_path);
    // P and the name are valid UTF-8 (both came from Python str), so the
    // path is as well.
    std::string path = collection_path(dir, name);
    std::string shown_path = collection_path(collections_dir(db.path), name);
    if (auto made = create_collections_dir(fs, dir); !made) {
      dir_failure = made.error().message();
    } else if (auto cleared = remove_collection_leftovers(fs, dir, path); !cleared) {
      // A new store would take up the log, text index or segments of a
      // deleted collection.
      leftover_failure = cleared.error().path().empty()
                             ? cleared.error().message()
                             : cleared.error().path() + ": " + cleared.error().message();
    } else {
      StoreResult<VectorStore> store = db.dimensions != 0
                                           ? open_store_with_dimensions(path, db.dimensions)
                                           : open_store(path);
      if (!store) {
        open_failure = std::move(store).error();
      } else {
        Ref fn = embedding_fn ? Ref::borrow(*embedding_fn) : db.embedding_fn;
        GcPause pause;
        child = Ref::steal(make_instance<VectorDatabase>(make_store_handle(std::move(*store)),
                                                         std::move(shown_path),
                                                         std::move(path), db.dimensions,
                                                         /*is_persistent=*/true,
                                                         /*is_multi_vector=*/false, fn));
        if (child) cache.by_name.emplace(name, child);
      }
    }
  }
  if (dir_failure) {
    return raise_format(PyExc_RuntimeError, "Failed to create collections directory: {}",
                        *dir_failure);
  }
  if (leftover_failure) {
    return raise_format(PyExc_RuntimeError,
                        "Failed to remove what a deleted collection left behind: {}",
                        *leftover_failure);
  }
  if (open_failure) return convert_error(open_failure->message());
  return child.release();
}

// ---- collections ---------------------------------------------------------------------

constexpr char kCollectionsName[] = "collections";

PyObject* collections(VectorDatabase& db) {
  if (!db.is_persistent) return PyList_New(0);
  auto names = list_collection_names(collections_dir(db.store_path));
  if (!names) {
    const bool opening = names.error().step == ListingError::Step::kOpen;
    return raise_format(PyExc_RuntimeError, "{}: {}",
                        opening ? "Failed to read collections" : "Failed to read entry",
                        names.error().error.message());
  }
  Ref list = Ref::steal(PyList_New(Py_ssize_t(names->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& n = (*names)[i];
    PyObject* text = PyUnicode_FromStringAndSize(n.data(), Py_ssize_t(n.size()));
    if (text == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), text);
  }
  return list.release();
}

// ---- delete_collection -------------------------------------------------------------

// The cached handles of one collection's tree, each with its store locked
// exclusively and its own cache locked while its children are gathered.
struct SecuredTree {
  struct Member {
    VectorDatabase* db;
    StoreHandle* handle;
  };
  std::vector<Member> members;
  std::vector<StoreLockGuard> guards;

  void secure(VectorDatabase& child) {
    StoreHandle* handle = child.inner.get();
    guards.push_back(StoreLockGuard::acquire_with_gil(handle->lock, LockMode::kExclusive));
    members.push_back({&child, handle});
    CollectionsCache& cache = *child.collections_cache;
    guards.push_back(StoreLockGuard::acquire_with_gil(cache.lock, LockMode::kExclusive));
    for (auto& [name, grandchild] : cache.by_name) secure(child_database(grandchild));
  }

  // The storage files these handles' stores hold open and locked.
  std::vector<std::string> held_storage_files() const {
    std::vector<std::string> files;
    for (const Member& m : members) {
      const VectorStore& store = m.handle->store;
      if (store.storage_file() == nullptr) continue;
      files.push_back(
          vorb::compute_vorb_path(store.parts().storage_path.value_or(m.db->store_path)));
    }
    return files;
  }
};

constexpr Signature<arg::Str> kDeleteCollection{"delete_collection", {required("name")}};

PyObject* delete_collection(VectorDatabase& db, std::string name) {
  if (!db.is_persistent) return raise(PyExc_ValueError, kNeedsPersistence);
  if (!check_name(name)) return nullptr;
  // The handles below belong to this process only if the parent does.
  if (!may_make_files_of(db)) return nullptr;
  util::FileSystem& fs = util::default_file_system();
  const std::string dir = collections_dir(db.store_path);
  const std::string path = collection_path(dir, name);
  const std::string storage_file = vorb::compute_vorb_path(path);
  auto present = [&] { return fs.exists(storage_file).value_or(false); };
  if (!present()) return raise_format(PyExc_ValueError, "Collection '{}' not found", name);

  // Declared before the locks, so that they go only after every lock is
  // released: the replaced stores and the cache's reference to the handle.
  std::vector<VectorStore> replaced;
  Ref dropped_entry;
  std::optional<std::string> locked_out;
  std::optional<RemovalError> removal;
  bool vanished = false;
  {
    CollectionsCache& cache = *db.collections_cache;
    auto cache_guard = StoreLockGuard::acquire_with_gil(cache.lock, LockMode::kExclusive);
    SecuredTree tree;
    if (auto it = cache.by_name.find(name); it != cache.by_name.end()) {
      tree.secure(child_database(it->second));
    }
    const std::vector<std::string> paths = collection_tree_paths(path);
    auto file_locks = lock_tree_storage_files(fs, paths, tree.held_storage_files());
    if (!present()) {
      // Deleted by another thread while this one waited.
      vanished = true;
    } else if (!file_locks) {
      locked_out = std::move(file_locks).error();
    } else {
      // Merge results written after the removal would land in a collection
      // made later under the same name.
      for (const SecuredTree::Member& m : tree.members) {
        m.handle->store.drain_pending_merge();
        // The text index's threads and writer lock must be gone before its folder is.
        m.handle->store.close_text_index();
      }
      wait_for_tree_merges(paths);
      if (auto removed = remove_collection_family(fs, dir, path); !removed) {
        removal = std::move(removed).error();
      }
      if (!removal || removal->step != RemovalError::Step::kStorageFile) {
        // The collection is gone: its open handles must not write it back.
        for (const SecuredTree::Member& m : tree.members) {
          VectorStoreOptions options;
          options.dimensions = m.db->dimensions;
          auto empty = VectorStoreOptions::build(options);
          VX_INVARIANT(empty.has_value(), "an in-memory store without text index builds");
          replaced.push_back(std::exchange(m.handle->store, std::move(*empty)));
        }
        if (auto it = cache.by_name.find(name); it != cache.by_name.end()) {
          dropped_entry = std::move(it->second);
          cache.by_name.erase(it);
        }
      }
    }
  }
  if (vanished) return raise_format(PyExc_ValueError, "Collection '{}' not found", name);
  if (locked_out) return raise(PyExc_RuntimeError, *locked_out);
  if (removal) {
    return raise_format(PyExc_RuntimeError, "Failed to delete collection: {}", removal->message);
  }
  Py_RETURN_NONE;
}

const bool kCollectionMethods = register_method_group({
    VectorDatabase::kClassName,
    {
        method<kCollection, &collection>(
            "The named collection of this persistent database, opened (and created) on first "
            "use and cached; embedding_fn defaults to this database's."),
        method_noargs<kCollectionsName, &collections>(
            "The names of the collections on disk, sorted."),
        method<kDeleteCollection, &delete_collection>(
            "Deletes a collection with all its files; handles to it are left empty and in "
            "memory."),
    },
    {},
    {},
});

}  // namespace

}  // namespace vorbix::py
