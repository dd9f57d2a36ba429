// Opening a store on a path, step by step: the storage file found or created, its records
// loaded (store_family), the log replayed (store_replay), the settings taken, the indexes
// restored (store_restore) and the last steps of every open; and the option entry points
// around it. Runs on the calling thread before the store is shared.
#include <fmt/format.h>

#include <algorithm>

#include "src/vector/store/store_parts.h"
#include "src/vorb/replay.h"
#include "src/vorb/store/loaded_state.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_family.h"
#include "src/vorb/store/store_replay.h"
#include "src/vorb/store/store_restore.h"
#include "src/vorb/store/store_storage.h"

namespace vorbix {

namespace {

using vorb::VorbFile;

// A store's files that the system refused to open or create: the bare system text would name
// neither the store nor the file.
StoreError open_failure(std::string_view path, const util::IoError& io) {
  return StoreError(fmt::format("Cannot open database at {}: {}", path, io.describe()));
}

StoreError open_failure(std::string_view path, const vorb::StorageError& e) {
  if (e.kind() != vorb::StorageErrorKind::kOs) return storage_error(e);
  return open_failure(path, e.io_error());
}

// The parts a store opened from its storage file starts from: the file's settings.
StoreParts stored_settings(const VorbFile& file) {
  const vorb::VorbHeader& h = file.header();
  StoreParts store;
  store.hnsw_m = h.hnsw_m == 0 ? 16 : h.hnsw_m;
  store.hnsw_ef_construction = h.hnsw_ef_construction == 0 ? 100 : h.hnsw_ef_construction;
  store.hnsw_ef_search = h.hnsw_ef_search == 0 ? 100 : h.hnsw_ef_search;
  store.distance_metric = h.metric;
  store.pending_quantization = file.is_quantized();
  store.rescore = store.pending_quantization;
  store.oversample = 3.0f;
  store.auto_compact_threshold = 0.25f;
  return store;
}

// The last steps of every open road: the log emptied when it holds nothing new, timestamps
// lifted above what the storage file covers, leftover rows cut off, the durable state noted.
StoreResult<void> finish_open(VectorStore& store, LoadedState& st, VorbStorage& storage,
                              std::string_view path, bool unchanged) {
  VorbFile& file = storage.file();
  // New entries must never be taken for covered ones at the next open.
  if (vorb::log_needs_truncation(st.snapshot_used, st.slim_wal_epoch, file.wal_truncation_epoch(),
                                 st.cutoff, st.plan, st.replayed_entries, file.wal_len())) {
    if (auto truncated = file.wal().truncate(); !truncated) {
      return std::unexpected(storage_error(truncated.error()));
    }
  }
  if (st.cutoff && st.cutoff->max_ts) file.wal().raise_next_timestamp(*st.cutoff->max_ts + 1);

  const uint32_t dims = static_cast<uint32_t>(file.header().dimensions);
  if (file.has_vec_file() && dims > 0 && !st.records_unreadable) {
    if (auto cut = file.truncate_vector_file(uint64_t{st.extent} * dims * 4); !cut) {
      return std::unexpected(storage_error(cut.error()));
    }
  }
  // Temporaries of writes that a crash interrupted: the switch marker, if any, has been acted
  // on by now, and only the holder of the lock writes these names.
  util::FileSystem& fs = *storage.fs();
  for (const std::string& temp : {file.temp_path(), file.vec_path() + ".tmp",
                                  file.records_path() + ".tmp",
                                  std::string(path) + ".switch.tmp"}) {
    if (fs.exists(temp).value_or(false)) (void)fs.unlink(temp);
  }

  // The loaded snapshot's changed slots are still unsaved in the segments and unwritten to the
  // storage file: the next records snapshot must list them too.
  if (st.snapshot_used) {
    file.accumulated_dirty() = util::Bitmap(std::span<const uint32_t>(st.dirty_list));
  }

  file.set_durable_slot_extent(std::max(st.extent, st.vorb_extent));

  storage.note_durable(store, unchanged && !st.snapshot_used && st.replayed_entries == 0 &&
                                  !st.salvaged && store.parts().records.dirty_slots().empty());
  return {};
}

// Opens or creates the handle, loads and replays, restores; `settings_of` gives the parts the
// store starts from (its settings, for the handle's file), which take the loaded records before
// the index restore.
template <typename Settings>
StoreResult<VectorStore> open_family(std::unique_ptr<VorbFile> file, const PersistEnv& env,
                                     Settings&& settings_of) {
  // The family the handle found, which may be the other spelling's: the segment folder and
  // every later flush follow it.
  const std::string path = file->family_path();
  VX_ASSIGN_OR_RETURN(LoadedState st, load_records(*file));
  VX_RETURN_IF_ERROR(replay_log(*file, st.records, st));
  auto storage = std::make_unique<VorbStorage>(std::move(file), env.fs, segments_dir_for(path),
                                               text_index_dir_for(path));
  VorbStorage& handle = *storage;
  StoreParts parts = settings_of(handle.file());
  parts.records = std::move(st.records);
  bool unchanged = true;
  VX_RETURN_IF_ERROR(restore_indexes(parts, st, handle, path, unchanged));
  parts.storage = std::move(storage);
  parts.storage_path = std::string(path);
  VX_ASSIGN_OR_RETURN(VectorStore store, VectorStore::from_parts(std::move(parts)));
  VX_RETURN_IF_ERROR(finish_open(store, st, handle, path, unchanged));
  // What the load decoded is in the store now; the copies and their scratch go, and so do the
  // heap pages they held, off the open's path.
  handle.file().release_manifest_records(
      [leftover = std::make_unique<LoadedState>(std::move(st))]() mutable { leftover.reset(); });
  return store;
}

StoreResult<void> set_dimensions_once(VectorStore& store, uint64_t dimensions) {
  if (store.dimensions() != 0 || dimensions == 0) return {};
  if (dimensions > UINT32_MAX) return store_error("dimensions overflow u32");
  store.fix_dimensions(static_cast<uint32_t>(dimensions));
  if (VorbStorage* storage = vorb_storage(store)) {
    storage->file().put_config(vorb::kConfigDimensions, dimensions);
    storage->file().set_dimensions(static_cast<uint32_t>(dimensions));
  }
  return {};
}

}  // namespace

StoreResult<VectorStore> open_store(std::string_view path, const PersistEnv& env) {
  util::FileSystem& fs = *env.fs;
  const std::string vorb_path = vorb::compute_vorb_path(path);
  auto exists = fs.exists(vorb_path);
  if (!exists) return std::unexpected(open_failure(path, exists.error()));
  auto file = *exists ? VorbFile::open(fs, path) : VorbFile::create(fs, path, 0);
  if (!file) return std::unexpected(open_failure(path, file.error()));
  return open_family(std::move(*file), env, stored_settings);
}

StoreResult<VectorStore> open_store_with_options(std::string_view path,
                                                 const VectorStoreOptions& options,
                                                 const PersistEnv& env) {
  util::FileSystem& fs = *env.fs;
  const std::string vorb_path = vorb::compute_vorb_path(path);
  auto exists = fs.exists(vorb_path);
  if (!exists) return std::unexpected(open_failure(path, exists.error()));
  if (*exists) {
    VX_ASSIGN_OR_RETURN(VectorStore store, open_store(path, env));
    VX_RETURN_IF_ERROR(set_dimensions_once(store, options.dimensions));
    store.apply_run_time_options({.ef_search = options.ef_search,
                                  .rescore = options.rescore,
                                  .oversample = options.oversample,
                                  .max_memory_bytes = options.max_memory_bytes});
    return store;
  }

  // A new store whenever the storage file does not exist, also inside an existing directory.
  if (options.dimensions > UINT32_MAX) return store_error("dimensions overflow u32");
  VectorStoreOptions base = options;
  base.text_search_config.reset();
  VX_ASSIGN_OR_RETURN(VectorStore built, VectorStoreOptions::build(base));
  // The new store starts from the parts the options give an in-memory store: their settings.
  StoreParts settings = std::move(built).into_parts();
  settings.text_search_config = options.text_search_config;
  auto file = VorbFile::create(fs, path, static_cast<uint32_t>(options.dimensions));
  if (!file) return std::unexpected(open_failure(path, file.error()));
  VorbFile& f = **file;
  const VorbFile* handle = &f;
  if (options.dimensions != 0) {
    f.put_config(vorb::kConfigDimensions, options.dimensions);
    f.set_dimensions(static_cast<uint32_t>(options.dimensions));
  }
  if (options.quantization) f.put_quantization_mode(1);
  // A log left on the path is replayed into the new store like any open does.
  auto opened = open_family(std::move(*file), env,
                            [&](const VorbFile&) { return std::move(settings); });
  if (!opened) return opened;
  // After the family's open, which reopens a text folder left on the path: a second writer on
  // it would find its lock taken.
  if (options.text_search_config && !opened->has_text_index()) {
    VX_ASSIGN_OR_RETURN(
        std::unique_ptr<TextIndex> index,
        TextIndex::open_with_config(text_index_dir_for(path),
                                    options.text_search_config->writer_buffer_mb, env.fs));
    opened->adopt_text_index(std::move(index));
  }
  opened->note_change();
  // The new file holds the default settings; a crash before the first flush would reopen
  // the store with those, under records logged for the chosen ones. Write them now.
  const vorb::VorbHeader& h = handle->header();
  const StoreParts& now = opened->parts();
  if (now.hnsw_m != h.hnsw_m || now.hnsw_ef_construction != h.hnsw_ef_construction ||
      now.hnsw_ef_search != h.hnsw_ef_search || now.distance_metric != h.metric ||
      options.quantization) {
    VX_RETURN_IF_ERROR(flush_store_internal(*opened, true));
  }
  return opened;
}

StoreResult<VectorStore> open_store_with_dimensions(std::string_view path, uint64_t dimensions,
                                                    const PersistEnv& env) {
  VX_ASSIGN_OR_RETURN(VectorStore store, open_store(path, env));
  VX_RETURN_IF_ERROR(set_dimensions_once(store, dimensions));
  return store;
}

StoreResult<VectorStore> persist_store(VectorStore store, std::string_view path,
                                       const PersistEnv& env) {
  if (store.storage_file() != nullptr) {
    return store_error("Store already has persistence enabled");
  }
  util::FileSystem& fs = *env.fs;
  const std::string vorb_path = vorb::compute_vorb_path(path);
  auto exists = fs.exists(vorb_path);
  if (!exists) return std::unexpected(open_failure(path, exists.error()));
  const bool existed = *exists;
  auto file = existed ? VorbFile::open(fs, path)
                      : VorbFile::create(fs, path, static_cast<uint32_t>(store.dimensions()));
  if (!file) return std::unexpected(open_failure(path, file.error()));
  VorbFile& f = **file;
  // The family the handle found, which may be the other spelling's.
  const std::string family = f.family_path();
  {
    const StoreParts& parts = store.parts();
    f.set_metric(parts.distance_metric);
    const auto sat = [](uint64_t v) {
      return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
    };
    f.set_hnsw_params(sat(parts.hnsw_m), sat(parts.hnsw_ef_construction),
                      sat(parts.hnsw_ef_search));
  }

  if (!existed) {
    // A log left on the path: its changes join the store through the open's own replay.
    LoadedState st;
    StoreParts parts = std::move(store).into_parts();
    const uint64_t first_slot = parts.records.slot_count();
    VX_RETURN_IF_ERROR(replay_log(f, parts.records, st));
    const bool replayed = st.replayed_entries > 0;
    if (replayed) follow_replay(parts, st, first_slot);
    VX_ASSIGN_OR_RETURN(store, VectorStore::from_parts(std::move(parts)));
    if (replayed) VX_RETURN_IF_ERROR(store.rebuild_index());
  }
  auto storage =
      std::make_unique<VorbStorage>(std::move(*file), env.fs, segments_dir_for(family),
                                    text_index_dir_for(family));
  VX_RETURN_IF_ERROR(
      store.attach_storage(std::move(storage), family, env.fs, segments_dir_for(family)));
  // A multi-vector store is told apart by the encoder settings in its storage file, which the
  // new file lacks: killed before its first flush, it would reopen as a single-vector store of
  // its encoded width, under records logged as encodings. They are written now.
  if (!existed && store.parts().muvera_encoder) {
    VX_RETURN_IF_ERROR(flush_store_internal(store, true));
  }
  return store;
}

}  // namespace vorbix
