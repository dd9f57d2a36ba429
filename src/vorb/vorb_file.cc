// The storage file handle: paths, creation, opening and validation, configuration and the log
// forwards. Used by one thread at a time (the owning store's exclusive lock).
#include "src/vorb/vorb_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>

#include "src/util/error.h"
#include "src/util/pool.h"
#include "src/vorb/family_path.h"
#include "src/vorb/footer.h"

namespace vorbix::vorb {

namespace {

// Trailing slashes go first, so "db/a.vorb/" yields "a.vorb". The size check keeps one character,
// which stops a path made only of slashes from shrinking to nothing.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Looks at the last component alone: "x.vorb/data" has no extension because the dot belongs to the
// folder.
bool has_vorb_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name == "." || name == "..") return false;
  // The last dot decides, so "a.vorb.bak" has the extension "bak" and compute_vorb_path still
  // appends ".vorb" to it.
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".vorb" therefore becomes ".vorb.vorb".
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "vorb";
}

StorageError dir_sync_error(const util::IoError& e) { return StorageError::os(e); }

// Builds the whole image in memory, in file order: header, manifest prefix, encoded empty
// manifest, footer. create writes the same bytes whether it goes through the temporary or straight
// to the final name.
std::vector<std::uint8_t> new_file_bytes(const VorbHeader& header) {
  const VorbManifest empty;
  const std::vector<std::uint8_t> manifest = empty.encode();
  const auto header_bytes = header.to_bytes();
  const ManifestHeader prefix = ManifestHeader::make(manifest);
  const auto prefix_bytes = prefix.to_bytes();
  // Counts the bytes before the footer; the footer's own size is added only for the reservation
  // below. The manifest prefix starts right after the header, hence kHeaderSize as the manifest
  // offset in the footer.
  const std::uint64_t total_len = kHeaderSize + kManifestPrefixSize + manifest.size();
  const auto footer = VorbFooter::make(kHeaderSize, total_len).to_bytes();
  std::vector<std::uint8_t> out;
  out.reserve(total_len + kFooterSize);
  out.insert(out.end(), header_bytes.begin(), header_bytes.end());
  out.insert(out.end(), prefix_bytes.begin(), prefix_bytes.end());
  out.insert(out.end(), manifest.begin(), manifest.end());
  out.insert(out.end(), footer.begin(), footer.end());
  return out;
}

// The errors of a hard link that mean "not possible here", on which create falls back to writing
// under the final name. EPERM is among them because Linux reports it for file systems without hard
// links. EEXIST must stay out: it means another creator won.
bool link_unsupported(int e) {
  return e == ENOTSUP || e == EOPNOTSUPP || e == EPERM || e == ENOSYS || e == EXDEV;
}

}  // namespace

// Both spellings of a store, "a" and "a.vorb", give the storage file "a.vorb". The other files do
// differ, since their suffix goes onto the path as given: "a.wal" against "a.vorb.wal". That is
// why create and open resolve a family before they touch the log.
std::string compute_vorb_path(std::string_view path) {
  if (has_vorb_extension(path)) return std::string(path);
  return std::string(path) + ".vorb";
}
std::string compute_wal_path(std::string_view path) { return std::string(path) + ".wal"; }
std::string compute_vecs_path(std::string_view path) { return std::string(path) + ".vecs"; }
std::string compute_records_path(std::string_view path) {
  return std::string(path) + ".records";
}

// Derives every path from the family path and records the two identities checked later: the
// process id for check_owner and the folder for check_folder. The storage file, header and
// manifest are still empty here; create and open fill them in.
VorbFile::VorbFile(util::FileSystem& fs, std::string_view family_path, Wal wal)
    : fs_(&fs),
      family_path_(family_path),
      path_(compute_vorb_path(family_path)),
      vec_path_(compute_vecs_path(family_path)),
      records_path_(compute_records_path(family_path)),
      switch_path_(compute_switch_path(family_path)),
      wal_(std::move(wal)),
      owner_pid_(::getpid()) {
  // When the folder cannot be read now, folder_ stays empty and check_folder has nothing to
  // compare with, so it passes.
  if (auto st = fs_->stat(util::parent_path(path_)); st && st->is_directory) folder_ = *st;
}

// Members close and unmap, and the lock ends with an explicit unlock in the process that took
// it; a child process that inherited the handle across fork only closes its copies, so it never
// disturbs the parent's lock or files.
VorbFile::~VorbFile() = default;

// After a fork the child holds a copy of this handle with the parent's owner_pid_, so getpid()
// differs and the call is refused before it reaches the log that both share.
StorageResult<void> VorbFile::check_owner() const {
  if (::getpid() != owner_pid_) {
    return std::unexpected(StorageError::other(std::string(kForeignProcessMessage)));
  }
  return {};
}

// Looks the folder up by path again and compares identities, not names: a folder deleted and
// recreated under the same name is refused too, as is one that can no longer be read.
StorageResult<void> VorbFile::check_folder() const {
  if (!folder_) return {};
  const std::string folder = util::parent_path(path_);
  auto st = fs_->stat(folder);
  if (st && st->is_directory && st->same_file(*folder_)) return {};
  return std::unexpected(StorageError::other(fmt::format(
      "The folder '{}' of the storage file was moved or replaced while the database was open: "
      "nothing was written and the log was kept",
      folder)));
}

// The owner check comes first, so a forked child is turned away without touching the file system.
StorageResult<void> VorbFile::check_writable() const {
  VX_RETURN_IF_ERROR(check_owner());
  return check_folder();
}

StorageResult<std::unique_ptr<VorbFile>> VorbFile::create(std::string_view path,
                                                          std::uint32_t dimensions) {
  return create(util::default_file_system(), path, dimensions);
}

StorageResult<std::unique_ptr<VorbFile>> VorbFile::open(std::string_view path) {
  return open(util::default_file_system(), path);
}

// The normal path is: lock the temporary, write and sync it, link it to the final name, open the
// log, sync the folder. Losing the race to another creator at any point where it shows ends in
// open, so the caller gets a handle on the winner's store and `dimensions` is not applied to it.
StorageResult<std::unique_ptr<VorbFile>> VorbFile::create(util::FileSystem& fs,
                                                          std::string_view path,
                                                          std::uint32_t dimensions) {
  // Leftovers of the other spelling's family make it the store's family (their log is
  // replayed like any left on the path); leftovers of both refuse before anything is written.
  VX_ASSIGN_OR_RETURN(const std::string family, resolve_family_path(fs, path));
  // Taken from the path as given, not from the family; both spellings lead to the same storage
  // file name.
  const std::string vorb_path = compute_vorb_path(path);
  const std::string temp = vorb_path + ".tmp";
  VorbHeader header;
  header.dimensions = dimensions;
  const std::vector<std::uint8_t> bytes = new_file_bytes(header);

  // Nothing is truncated or written before its lock is held, and the complete, synced file
  // gets its real name by a link, so no reader ever sees a short P.vorb.
  VX_ASSIGN_OR_RETURN(const std::vector<std::string> remains,
                      remains_of_lost_storage_file(fs, family));
  if (!remains.empty()) {
    // A creator that was faster leaves a store of its own, whose files these may be.
    VX_ASSIGN_IO(const bool created, fs.exists(vorb_path));
    // The existence check runs after the scan for remains, so a store completed while the scan ran
    // is opened rather than reported as lost.
    if (created) return open(fs, path);
    return std::unexpected(StorageError::invalid_data(fmt::format(
        "The storage file {} is missing, but other files of its store are there: {}. Restore "
        "the storage file, or move those files away to start a new store",
        vorb_path, fmt::join(remains, ", "))));
  }
  // Opened without truncation, because a temporary of that name may belong to another creator that
  // is still writing it under its lock.
  VX_ASSIGN_OR_RETURN(LockedFile file,
                      LockedFile::open(fs, temp, util::OpenOptions::create_or_open()));
  // A temporary left by a crash may be longer than the new image. Its old tail would then follow
  // the new footer, and open looks for the footer in the last bytes of the file.
  VX_TRY_IO(file->truncate(0));
  VX_TRY_IO(file->pwrite_all(bytes, 0));
  // Must precede the link: otherwise a crash could leave the final name pointing at content that
  // never reached the disk.
  VX_TRY_IO(file->sync());
  // A link fails with EEXIST when the target is there, whereas a rename would silently replace
  // another creator's store.
  auto linked = fs.link(temp, vorb_path);
  if (linked) {
    // Removes only the temporary name. `file` still refers to the same inode, now known as the
    // storage file, so its lock carries over to the handle without a gap.
    VX_TRY_IO(fs.unlink(temp));
  } else if (linked.error().errno_value() == EEXIST) {
    // Another creator won: its file is complete, so open it like any existing store.
    (void)fs.unlink(temp);
    // Gives up the lock and descriptor of the losing temporary before the winner's file is opened.
    file.reset();
    return open(fs, path);
  } else if (link_unsupported(linked.error().errno_value())) {
    (void)fs.unlink(temp);
    file.reset();
    // Without links, exclusive creation takes over the job of detecting a rival: exactly one
    // creator gets the new file, and the one that sees EEXIST opens it instead.
    auto created = LockedFile::open(fs, vorb_path, util::OpenOptions::create_new());
    if (!created && created.error().errno_value() == EEXIST) return open(fs, path);
    if (!created) return std::unexpected(created.error());
    file = std::move(*created);
    VX_TRY_IO(file->pwrite_all(bytes, 0));
    VX_TRY_IO(file->sync());
  } else {
    return std::unexpected(StorageError::os(linked.error()));
  }

  // The log is named after the family, not the given path, so a log left under the other spelling
  // is the one picked up.
  VX_ASSIGN_OR_RETURN(Wal wal, Wal::open(fs, compute_wal_path(family)));
  // The new names must survive a crash once create returns.
  if (auto synced = fs.sync_dir(util::parent_path(vorb_path));
      !synced && !util::is_sync_unsupported(synced.error())) {
    // A file system that cannot sync directories is tolerated; any other failure fails the call,
    // even though the storage file already has its final name by then.
    return std::unexpected(dir_sync_error(synced.error()));
  }

  // Plain new, since the constructor is private and std::make_unique could not call it.
  std::unique_ptr<VorbFile> handle(new VorbFile(fs, family, std::move(wal)));
  handle->file_ = std::move(file);
  handle->header_ = header;
  // Put into the working configuration only; the file just written carries the dimension in its
  // header and an empty manifest.
  handle->config_.emplace(std::string(kConfigDimensions), dimensions);
  // If the check itself fails, the snapshot counts as present: the flag means "may be on disk", so
  // doubt resolves to true.
  handle->records_snapshot_present_ = fs.exists(handle->records_path_).value_or(true);
  return handle;
}

// Validates from the outside in: size, footer, header, then the manifest through the map. The
// handle is built only after all of these pass, so a failure up to that point just releases the
// local lock, map and log.
StorageResult<std::unique_ptr<VorbFile>> VorbFile::open(util::FileSystem& fs,
                                                        std::string_view path) {
  const std::string vorb_path = compute_vorb_path(path);
  // A store's collections and its other spelling have storage files of their own: the message
  // says which one is damaged.
  const auto damaged = [&](std::string_view message) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("{} (storage file {})", message, vorb_path)));
  };
  constexpr std::string_view kBadFooter =
      "Invalid or missing VorbFooter. Legacy V1 files are no longer supported.";

  VX_RETURN_IF_ERROR(check_store_path(path));
  VX_ASSIGN_OR_RETURN(LockedFile file,
                      LockedFile::open(fs, vorb_path, util::OpenOptions::read_write()));
  // Chosen under the lock, before anything is written: no other open changes the families
  // meanwhile, and the log created below is the one of the family the store has.
  VX_ASSIGN_OR_RETURN(const std::string family, resolve_family_path(fs, path));
  // A vector file and storage file switch that a crash interrupted is completed first, under
  // the lock, so that the two files read below agree.
  VX_RETURN_IF_ERROR(roll_forward_switch(fs, family, file));
  // Measured after the roll-forward, which may have swapped `file` for the adopted new storage
  // file; an earlier size could describe the replaced one.
  VX_ASSIGN_IO(const std::uint64_t size, file->size());
  // Also protects the subtraction below, which would wrap around for a file shorter than the
  // footer.
  if (size < kMinFileSize) return damaged(kBadFooter);
  std::uint8_t footer_bytes[kFooterSize];
  VX_TRY_IO(file->pread_exact(footer_bytes, size - kFooterSize));
  const VorbFooter footer = VorbFooter::from_bytes(footer_bytes);
  if (!footer.verify()) return damaged(kBadFooter);
  std::vector<std::uint8_t> header_block(kHeaderSize);
  VX_TRY_IO(file->pread_exact(header_block, 0));
  auto decoded_header = VorbHeader::from_bytes(header_block);
  if (!decoded_header) return damaged(decoded_header.error().message());
  VorbHeader header = *decoded_header;
  VX_ASSIGN_IO(util::Mmap map, file->map_range(0, size));
  // Opened only after size, footer and header have passed, so a file refused by those checks does
  // not get a log created beside it.
  VX_ASSIGN_OR_RETURN(Wal wal, Wal::open(fs, compute_wal_path(family)));

  const std::uint64_t offset = footer.manifest_offset;
  if (offset >= UINT64_MAX - 7) {
    return damaged("Manifest offset overflow");
  }
  if (offset + kManifestPrefixSize > size) {
    return damaged("Manifest header out of bounds");
  }
  const std::span<const std::uint8_t> all = map.bytes();
  const ManifestHeader prefix = ManifestHeader::from_bytes(all.subspan(offset));
  const std::uint64_t start = offset + kManifestPrefixSize;
  // Guards the addition in the next check. With start 100 and a length of UINT64_MAX - 50 the sum
  // would wrap to 49 and pass as in bounds; here the length exceeds UINT64_MAX - 100 and is
  // refused.
  if (prefix.length > UINT64_MAX - start) {
    return damaged("Manifest length overflow");
  }
  // The sum can no longer wrap. With start 100, size 500 and length 450 it is 550, past the end,
  // so the subspan below is never asked for bytes outside the map.
  if (start + prefix.length > size) {
    return damaged("Manifest data out of bounds");
  }
  const auto manifest_bytes = all.subspan(start, prefix.length);
  // The checksum and the decode read the same bytes, side by side; a mismatch wins over
  // whatever the decode made of them (it checks every bound, so damaged bytes are safe to read).
  bool checksum_ok = false;
  // Starts as an error because the result type needs a value before the task assigns one. Each
  // task writes its own variable, and both are read only after fork_join returns.
  util::CodingResult<VorbManifest> manifest = std::unexpected(util::CodingError("not decoded"));
  util::fork_join(2, [&](std::size_t task) {
    if (task == 0) {
      checksum_ok = prefix.verify(manifest_bytes);
    } else {
      manifest = VorbManifest::decode(manifest_bytes);
    }
  });
  if (!checksum_ok) {
    return damaged("Manifest CRC mismatch - data may be corrupted");
  }
  if (!manifest) {
    return damaged("Failed to decode manifest: " + manifest.error().message());
  }

  std::unique_ptr<VorbFile> handle(new VorbFile(fs, family, std::move(wal)));
  handle->file_ = std::move(file);
  handle->manifest_ = std::move(*manifest);
  // A copy, on purpose separate: config_ takes later changes in memory, while manifest_.config
  // keeps what the file says, which is what vec_file_announced reads.
  handle->config_ = handle->manifest_.config;
  const ConfigMap& config = handle->config_;
  // Configuration keys win over the header fields read from the file. A value that does not fit 32
  // bits is ignored, not cut: 4294967296 leaves the header's own value in place.
  const auto override_u32 = [&](std::string_view key, std::uint32_t& field) {
    if (auto it = config.find(key); it != config.end() && it->second <= UINT32_MAX) {
      field = static_cast<std::uint32_t>(it->second);
    }
  };
  if (auto it = config.find(kConfigCount); it != config.end()) header.count = it->second;
  override_u32(kConfigDimensions, header.dimensions);
  override_u32(kConfigHnswM, header.hnsw_m);
  override_u32(kConfigHnswEfConstruction, header.hnsw_ef_construction);
  override_u32(kConfigHnswEfSearch, header.hnsw_ef_search);
  if (auto it = config.find(kConfigMetric); it != config.end()) {
    // Only the low byte counts, so a stored 258 is read as 2.
    header.metric = Metric::from_byte(static_cast<std::uint8_t>(it->second & 0xFF));
  }
  // Has to come after the overrides: vec_row_count divides by this dimension, so the handle needs
  // the final one.
  handle->header_ = header;
  for (const NodeLocation& node : handle->manifest_.nodes) {
    // A section that does not lie within the file is passed over without failing the open, and the
    // search goes on to the next one.
    if (node.segment_type == SegmentType::IndexMetadata && node.within(size)) {
      const auto section = all.subspan(node.offset, node.length);
      handle->hnsw_index_bytes_.emplace(section.begin(), section.end());
      break;
    }
  }
  // The manifest's ids and metadata texts are views of this map, so the handle must own it for as
  // long as they are used.
  handle->mmap_ = std::move(map);
  VX_RETURN_IF_ERROR(handle->open_vector_file_if_announced());
  handle->records_snapshot_present_ = fs.exists(handle->records_path_).value_or(true);
  return handle;
}

// Relies on manifest_ being set already, as the announcement is read from there. Without an
// announcement a P.vecs on disk is left unopened.
StorageResult<void> VorbFile::open_vector_file_if_announced() {
  if (!vec_file_announced()) return {};
  // An announced vector file that is missing is not an error here: the store open decides.
  auto st = fs_->stat(vec_path_);
  if (!st) return {};
  VX_ASSIGN_IO(vec_file_, fs_->open(vec_path_, util::OpenOptions::read_write()));
  return remap_vector_file();
}

StorageResult<void> VorbFile::remap_vector_file() {
  // Dropped first, so that an empty file or a failure below leaves no map rather than one of the
  // old size.
  vec_mmap_.reset();
  if (!vec_file_) return {};
  VX_ASSIGN_IO(const std::uint64_t size, vec_file_->size());
  // An empty file stays unmapped, since mmap refuses a length of zero; vec_row_count then gives 0.
  if (size == 0) return {};
  VX_ASSIGN_IO(util::Mmap map, vec_file_->map_range(0, size, util::MapAdvice::kNormal));
  vec_mmap_ = std::move(map);
  return {};
}

// ---- configuration ----

std::optional<std::uint64_t> VorbFile::get_config(std::string_view key) const {
  if (auto it = config_.find(key); it != config_.end()) return it->second;
  return std::nullopt;
}

// Changes only config_ and overwrites an existing value. header_ does not follow: a new dimension,
// for example, also needs set_dimensions.
void VorbFile::put_config(std::string_view key, std::uint64_t value) {
  config_.insert_or_assign(std::string(key), value);
}

void VorbFile::erase_config(std::string_view key) {
  if (auto it = config_.find(key); it != config_.end()) config_.erase(it);
}

void VorbFile::put_quantization_mode(std::uint64_t mode) {
  put_config(kConfigQuantization, mode);
  header_.quantization = QuantizationCode::Sq8;
}

std::optional<std::uint64_t> VorbFile::get_quantization_mode() const {
  return get_config(kConfigQuantization);
}

// Sets header_ alone; get_config on the matching keys still returns what config_ holds.
void VorbFile::set_hnsw_params(std::uint32_t m, std::uint32_t ef_construction,
                               std::uint32_t ef_search) {
  header_.hnsw_m = m;
  header_.hnsw_ef_construction = ef_construction;
  header_.hnsw_ef_search = ef_search;
}

// Asks the manifest, not config_, so a put_config of the key has no effect here until a rewrite
// has produced a new manifest. Any value but 1 counts as not announced.
bool VorbFile::vec_file_announced() const {
  auto it = manifest_.config.find(kConfigVecFile);
  return it != manifest_.config.end() && it->second == 1;
}

std::uint64_t VorbFile::vec_row_count() const {
  if (!vec_mmap_ || header_.dimensions == 0) return 0;
  // A trailing partial row is not counted: with 384 dimensions a row takes 1536 bytes, and a map
  // of 10000 bytes gives 6 rows with 784 bytes left over. The cast matters because 2^30 dimensions
  // times 4 would wrap to 0 in 32 bits and make this a division by zero.
  return vec_mmap_->size() / (static_cast<std::uint64_t>(header_.dimensions) * 4);
}

// The epoch is required, the timestamp optional: its key is absent when the log held no entries at
// the time the cutoff was set.
std::optional<WalReplayCutoff> VorbFile::manifest_wal_replay_cutoff() const {
  auto epoch = get_config(kConfigWalEpoch);
  if (!epoch) return std::nullopt;
  return WalReplayCutoff{*epoch, get_config(kConfigWalMaxTs)};
}

// ---- the log ----

StorageResult<void> VorbFile::wal_append_insert(std::string_view id, std::span<const float> vector,
                                                std::string_view metadata_json) {
  VX_RETURN_IF_ERROR(check_owner());
  // Sizes are checked before the entry is built, so an oversized record leaves the log untouched.
  // The last 0 says that this form carries no text mark.
  VX_RETURN_IF_ERROR(check_insert_sizes({id.size(), vector.size(), metadata_json.size(), 0}));
  return wal_.append(WalEntry::insert_node(id, vector, metadata_json));
}

StorageResult<void> VorbFile::wal_append_insert_with_text(
    std::string_view id, std::span<const float> vector, std::string_view metadata_json,
    std::optional<std::string_view> inline_text) {
  VX_RETURN_IF_ERROR(check_owner());
  // Keeps "no inline text" apart from "empty inline text": the first passes no length, the second
  // a length of 0, and text_mark_bytes gets to see the difference.
  std::optional<std::size_t> inline_bytes;
  if (inline_text) inline_bytes = inline_text->size();
  VX_RETURN_IF_ERROR(check_insert_sizes({id.size(), vector.size(), metadata_json.size(),
                                         text_mark_bytes(true, inline_bytes)}));
  return wal_.append(WalEntry::insert_node_with_text(id, vector, metadata_json, inline_text));
}

StorageResult<void> VorbFile::wal_append_entries(std::span<const WalEntry> entries) {
  VX_RETURN_IF_ERROR(check_owner());
  // The whole batch is checked before any of it is written, so one oversized entry in third place
  // also keeps the first two out of the log.
  for (const WalEntry& entry : entries) {
    if (entry.data.size() > kWalMaxDataLen) {
      return std::unexpected(StorageError::invalid_data(fmt::format(
          "Log entry of {} bytes exceeds the limit of {} bytes", entry.data.size(),
          kWalMaxDataLen)));
    }
  }
  return wal_.append_all(entries);
}

StorageResult<void> VorbFile::wal_append_delete(std::string_view id) {
  VX_RETURN_IF_ERROR(check_owner());
  // Only the id takes up room in a delete, so the insert limits are applied with everything else
  // at 0.
  VX_RETURN_IF_ERROR(check_insert_sizes({id.size(), 0, 0, 0}));
  return wal_.append(WalEntry::delete_node(id));
}

StorageResult<void> VorbFile::wal_append_insert_edge(std::string_view from_id,
                                                     std::string_view to_id,
                                                     std::string_view edge_type, float weight,
                                                     std::optional<std::string_view> metadata) {
  VX_RETURN_IF_ERROR(check_owner());
  VX_RETURN_IF_ERROR(check_edge_sizes(from_id.size(), to_id.size(), edge_type.size(),
                                      metadata ? metadata->size() : 0));
  // Empty metadata still yields a present span of 0 bytes, while absent metadata yields none,
  // although both count as 0 in the size check. The span is a view of the caller's text, which
  // must outlive the append.
  std::optional<std::span<const std::uint8_t>> bytes;
  if (metadata) {
    bytes.emplace(reinterpret_cast<const std::uint8_t*>(metadata->data()), metadata->size());
  }
  return wal_.append(WalEntry::insert_edge(from_id, to_id, edge_type, weight, bytes));
}

StorageResult<void> VorbFile::wal_append_delete_edge(std::string_view from_id,
                                                     std::string_view to_id,
                                                     std::string_view edge_type) {
  VX_RETURN_IF_ERROR(check_owner());
  VX_RETURN_IF_ERROR(check_edge_sizes(from_id.size(), to_id.size(), edge_type.size(), 0));
  return wal_.append(WalEntry::delete_edge(from_id, to_id, edge_type));
}

StorageResult<void> VorbFile::wal_sync() {
  VX_RETURN_IF_ERROR(check_owner());
  return wal_.sync();
}

StorageResult<std::vector<WalEntry>> VorbFile::pending_wal_entries() {
  VX_RETURN_IF_ERROR(check_owner());
  return wal_.pending_entries();
}

// ---- muvera keys ----

void put_muvera_config(ConfigMap& config, const PersistedMuveraConfig& m) {
  config.insert_or_assign(std::string(kConfigMuveraRepetitions), m.repetitions);
  config.insert_or_assign(std::string(kConfigMuveraPartitionBits), m.partition_bits);
  config.insert_or_assign(std::string(kConfigMuveraSeed), m.seed);
  config.insert_or_assign(std::string(kConfigMuveraTokenDim), m.token_dim);
  if (m.d_proj) config.insert_or_assign(std::string(kConfigMuveraDProj), *m.d_proj);
  if (m.pool_factor) config.insert_or_assign(std::string(kConfigMuveraPoolFactor), *m.pool_factor);
  if (m.max_tokens) config.insert_or_assign(std::string(kConfigMuveraMaxTokens), *m.max_tokens);
}

std::optional<PersistedMuveraConfig> get_muvera_config(const ConfigMap& config) {
  const auto get = [&](std::string_view key) -> std::optional<std::uint64_t> {
    if (auto it = config.find(key); it != config.end()) return it->second;
    return std::nullopt;
  };
  const auto repetitions = get(kConfigMuveraRepetitions);
  const auto partition_bits = get(kConfigMuveraPartitionBits);
  const auto seed = get(kConfigMuveraSeed);
  const auto token_dim = get(kConfigMuveraTokenDim);
  // All or nothing: a single missing required key means that no configuration is reported, rather
  // than one filled up with defaults.
  if (!repetitions || !partition_bits || !seed || !token_dim) return std::nullopt;
  PersistedMuveraConfig m;
  // The map stores 64-bit values, and the narrow fields keep the low byte: 20 comes back as 20,
  // but 276 would also come back as 20. The seed, token dimension and token limit are taken over
  // without this mask.
  m.repetitions = static_cast<std::uint8_t>(*repetitions & 0xFF);
  m.partition_bits = static_cast<std::uint8_t>(*partition_bits & 0xFF);
  m.seed = *seed;
  m.token_dim = *token_dim;
  if (auto v = get(kConfigMuveraDProj)) m.d_proj = static_cast<std::uint8_t>(*v & 0xFF);
  if (auto v = get(kConfigMuveraPoolFactor)) m.pool_factor = static_cast<std::uint8_t>(*v & 0xFF);
  m.max_tokens = get(kConfigMuveraMaxTokens);
  return m;
}

}  // namespace vorbix::vorb
