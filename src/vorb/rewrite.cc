// The storage file rewrite: a new P.vorb is written under P.vorb.tmp, locked before its first
// byte, synced and renamed into place; the handle switches to it without ever dropping the
// lock, then empties the log. Used by one thread at a time; ids, metadata texts and the
// manifest's bytes are produced on the worker pool.
#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "src/util/crc32.h"
#include "src/util/error.h"
#include "src/util/heap.h"
#include "src/util/pool.h"
#include "src/vorb/footer.h"
#include "src/vorb/vorb_file.h"

namespace vorbix::vorb {

namespace {

// Large buffers go to the file in pieces of this size: one huge write can stall far longer
// than the same bytes written piecewise.
constexpr std::size_t kWriteChunk = 1 << 20;

StorageResult<void> write_chunked(util::File& file, ByteView data, std::uint64_t offset) {
  while (!data.empty()) {
    const std::size_t n = std::min(kWriteChunk, data.size());
    VX_TRY_IO(file.pwrite_all(data.first(n), offset));
    data = data.subspan(n);
    offset += n;
  }
  return {};
}

// The manifest is encoded in windows of at least this many bytes, at most this many windows at
// a time (one per pool thread), while the windows before them are written.
constexpr std::size_t kManifestWindow = 2 << 20;
constexpr std::size_t kMaxWindowsPerBatch = 8;

// One window of the manifest and its CRC, in a buffer kept from window to window: its bytes
// are overwritten, never zeroed.
class EncodedWindow {
 public:
  void reserve(std::size_t size) {
    if (size <= capacity_) return;
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    capacity_ = size;
  }
  std::span<std::uint8_t> reset(std::size_t size) {
    VX_INVARIANT(size <= capacity_, "manifest window buffer");
    size_ = size;
    return {data_.get(), size_};
  }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

  std::uint32_t crc = 0;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Writes sections from 8192 on, each at the next multiple of 8192.
class SegmentWriter {
 public:
  explicit SegmentWriter(util::File& file) : file_(file) {}

  StorageResult<NodeLocation> write_aligned(ByteView data, SegmentType type) {
    if (data.size() > UINT32_MAX) {
      return std::unexpected(StorageError::invalid_data("Segment data exceeds u32::MAX bytes"));
    }
    const std::uint64_t offset = align_to_page(current_offset_);
    VX_RETURN_IF_ERROR(write_chunked(file_, data, offset));
    current_offset_ = offset + data.size();
    return NodeLocation{offset, static_cast<std::uint32_t>(data.size()), type};
  }
  std::uint64_t current_offset() const { return current_offset_; }

 private:
  util::File& file_;
  std::uint64_t current_offset_ = kPageAlign;
};

// Slots per task of the id and metadata gathering.
constexpr std::uint32_t kGatherSlots = 65536;

// The parts' entries in order, copied on the pool.
template <typename Entry>
std::vector<Entry> join_parts(const std::vector<std::vector<Entry>>& parts) {
  std::vector<std::size_t> offsets(parts.size() + 1, 0);
  for (std::size_t p = 0; p < parts.size(); ++p) offsets[p + 1] = offsets[p] + parts[p].size();
  std::vector<Entry> all(offsets.back());
  util::parallel_for(0, parts.size(), 1, [&](std::size_t p) {
    std::copy(parts[p].begin(), parts[p].end(), all.begin() + offsets[p]);
  });
  return all;
}

// Runs `gather(part, begin, end)` for each range of kGatherSlots slots on the pool and returns
// the parts in slot order.
template <typename Entry, typename Gather>
std::vector<std::vector<Entry>> gather_by_slot_ranges(std::uint32_t slots, const Gather& gather) {
  std::vector<std::vector<Entry>> parts((std::size_t{slots} + kGatherSlots - 1) / kGatherSlots);
  util::parallel_for(0, parts.size(), 1, [&](std::size_t p) {
    const auto begin = static_cast<std::uint32_t>(p * kGatherSlots);
    gather(p, parts[p], begin, begin + std::min(kGatherSlots, slots - begin));
  });
  return parts;
}

// The (id, slot) entries in the source's order, the ids borrowed from the source: slot ranges
// gathered on the pool and joined when the source visits ids by slot, one pass otherwise.
IdViews gather_ids(const RecordSource& records) {
  IdViews all;
  if (!records.ids_in_slot_order()) {
    all.reserve(records.id_count());
    records.for_each_id([&](std::string_view id, std::uint32_t slot) { all.emplace_back(id, slot); });
    return all;
  }
  return join_parts(gather_by_slot_ranges<IdViews::value_type>(
      records.slot_count(),
      [&](std::size_t, IdViews& part, std::uint32_t begin, std::uint32_t end) {
        records.for_each_id_in(begin, end, [&](std::string_view id, std::uint32_t slot) {
          part.emplace_back(id, slot);
        });
      }));
}

// (slot, compact text) of every live slot with metadata, ascending: views of the source's own
// texts where it holds them, of copies kept here otherwise. A value the JSON writer refuses is
// left out of the manifest.
struct GatheredMetadata {
  MetadataViews entries;
  // The copies, per slot range; a deque never moves what it holds.
  std::vector<std::deque<std::string>> copies;
};

GatheredMetadata gather_metadata(const RecordSource& records) {
  const std::uint32_t slots = records.slot_count();
  const util::Bitmap& deleted = records.deleted();
  GatheredMetadata out;
  out.copies.resize((std::size_t{slots} + kGatherSlots - 1) / kGatherSlots);
  out.entries = join_parts(gather_by_slot_ranges<MetadataViews::value_type>(
      slots, [&](std::size_t p, MetadataViews& part, std::uint32_t begin, std::uint32_t end) {
        for (std::uint32_t s = begin; s < end; ++s) {
          if (!records.has_record(s) || !records.has_metadata(s) || deleted.contains(s)) continue;
          if (auto text = records.stored_metadata_text(s)) {
            part.emplace_back(s, *text);
          } else if (auto copy = records.metadata_text(s)) {
            part.emplace_back(s, out.copies[p].emplace_back(std::move(*copy)));
          }
        }
      }));
  return out;
}

// Frees the copies on the pool rather than one by one on the caller.
void release(GatheredMetadata& metadata) {
  MetadataViews().swap(metadata.entries);
  util::parallel_for(0, metadata.copies.size(), 1,
                     [&](std::size_t p) { std::deque<std::string>().swap(metadata.copies[p]); });
}

}  // namespace

void VorbFile::release_manifest_records(util::BackgroundRelease::Drop leftovers) {
  release_.run([records = manifest_.take_contents(), leftovers = std::move(leftovers)]() mutable {
    records = VorbManifest();
    leftovers = nullptr;
    util::release_free_heap();
  });
}

StorageResult<void> VorbFile::finish_pending_switch() {
  VX_TRY_IO(fs_->rename(temp_path(), path_));
  // A failed directory sync leaves the marker to prove the renames at the next open.
  const auto synced = fs_->sync_dir(util::parent_path(path_));
  auto map = pending_switch_->file->map_range(0, pending_switch_->length);
  mmap_.reset();
  file_ = std::move(pending_switch_->file);
  manifest_ = std::move(pending_switch_->manifest);
  header_.count = pending_switch_->count;
  pending_switch_.reset();
  if (!map) return std::unexpected(StorageError::os(map.error()));
  mmap_ = std::move(*map);
  if (synced) {
    (void)fs_->unlink(switch_path_);
    (void)fs_->sync_dir(util::parent_path(path_));
  }
  return {};
}

void set_manifest_wal_replay_cutoff(ConfigMap& config, const Wal& wal) {
  config.insert_or_assign(std::string(kConfigWalEpoch), wal.truncation_epoch());
  if (wal.entry_count() > 0) {
    const std::uint64_t next = wal.next_timestamp();
    config.insert_or_assign(std::string(kConfigWalMaxTs), next == 0 ? 0 : next - 1);
  } else {
    config.erase(std::string(kConfigWalMaxTs));
  }
}

StorageResult<void> VorbFile::write_vorb_manifest(const RecordSource& records,
                                                  const CheckpointOptions& options,
                                                  PreparedVectorFile* new_vector_file) {
  VX_RETURN_IF_ERROR(check_writable());
  if (pending_switch_) VX_RETURN_IF_ERROR(finish_pending_switch());
  const std::string temp = temp_path();

  // 1. The temporary file, locked before anything truncates or writes it. A stale name that
  // is still a second link of the live file (an interrupted creation) is dropped first: its
  // lock is ours already, so locking it again would fail.
  std::optional<util::FileStat> current;
  if (file_) {
    if (auto st = file_->stat()) current = *st;
  }
  if (current) {
    if (auto named = fs_->stat(temp); named && named->same_file(*current)) {
      VX_TRY_IO(fs_->unlink(temp));
    }
  }
  VX_ASSIGN_OR_RETURN(LockedFile out,
                      LockedFile::open(*fs_, temp, util::OpenOptions::create_or_open()));
  VX_TRY_IO(out->truncate(0));

  // 2. Header with the count recorded by the previous rewrite or by open.
  const auto header_bytes = header_.to_bytes();
  VX_TRY_IO(out->pwrite_all(header_bytes, 0));

  // 3. Sections.
  SegmentWriter sections(out.file());
  VorbManifest manifest;
  if (options.hnsw_bytes) {
    VX_ASSIGN_OR_RETURN(auto node,
                        sections.write_aligned(*options.hnsw_bytes, SegmentType::IndexMetadata));
    manifest.nodes.push_back(node);
  }
  if (options.multivec_bytes) {
    VX_ASSIGN_OR_RETURN(auto node,
                        sections.write_aligned(*options.multivec_bytes, SegmentType::MultiVectors));
    manifest.nodes.push_back(node);
  }

  // 4. The manifest. Ids are borrowed from the source and the blobs from the options; the
  // metadata texts are written meanwhile. The handle keeps only sections, tombstones and the
  // configuration: ids, metadata and blobs are read back only by a store open.
  IdViews ids;
  GatheredMetadata metadata_texts;
  util::fork_join(3, [&](std::size_t task) {
    if (task == 0) {
      ids = gather_ids(records);
    } else if (task == 1) {
      metadata_texts = gather_metadata(records);
    } else {
      manifest.deleted = records.deleted();
    }
  });

  ConfigMap& config = manifest.config;
  for (std::string_view key : {kConfigSegmentsGeneration, kConfigQuantization}) {
    if (auto v = get_config(key)) config.insert_or_assign(std::string(key), *v);
  }
  config.insert_or_assign(std::string(kConfigCount), records.live_count());
  config.insert_or_assign(std::string(kConfigDimensions), header_.dimensions);
  config.insert_or_assign(std::string(kConfigHnswM), header_.hnsw_m);
  config.insert_or_assign(std::string(kConfigHnswEfConstruction), header_.hnsw_ef_construction);
  config.insert_or_assign(std::string(kConfigHnswEfSearch), header_.hnsw_ef_search);
  config.insert_or_assign(std::string(kConfigMetric), header_.metric.code());
  set_manifest_wal_replay_cutoff(config, wal_);
  if (vec_mmap_ || new_vector_file != nullptr) {
    config.insert_or_assign(std::string(kConfigVecFile), 1);
  }
  if (options.multivec_config) put_muvera_config(config, *options.multivec_config);

  // 5. The manifest, its footer and its prefix.
  const std::uint64_t manifest_offset = align_to_page(sections.current_offset());
  ManifestContent content;
  content.nodes = manifest.nodes;
  content.deleted = &manifest.deleted;
  content.ids = ids;
  content.metadata = metadata_texts.entries;
  content.metadata_index = options.metadata_index_bytes;
  content.config = &manifest.config;
  content.multivec_offsets = options.multivec_offsets;
  content.sparse_index_bytes = options.sparse_index_bytes;
  content.edge_store_bytes = options.edge_store_bytes;
  const ManifestEncoder encoder(content);
  const std::size_t length = encoder.size();
  if (length > UINT32_MAX) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("Manifest exceeds u32::MAX bytes: {}", length)));
  }
  // The manifest goes to the file window by window: the pool encodes and checksums a batch of
  // windows while the batch before it is written, so the manifest never sits in memory whole
  // and its encoding overlaps the writes. The footer follows, then the prefix that holds the
  // checksum. Nothing is synced before all of it is written, so the order of these writes is
  // invisible to a crash.
  const std::uint64_t manifest_start = manifest_offset + kManifestPrefixSize;
  const std::vector<std::size_t> windows = encoder.windows(kManifestWindow);
  const std::size_t window_count = windows.size() - 1;
  const std::size_t batch =
      std::clamp<std::size_t>(static_cast<std::size_t>(util::pool_concurrency()), 1,
                              kMaxWindowsPerBatch);
  // Batches alternate between two sets of buffers, allocated here on the calling thread so
  // that the pool threads allocate nothing (each would grow an allocator arena of its own).
  std::array<std::vector<EncodedWindow>, 2> buffers;
  for (auto& set : buffers) set.resize(batch);
  for (std::size_t w = 0; w < window_count; ++w) {
    buffers[w / batch % 2][w % batch].reserve(windows[w + 1] - windows[w]);
  }
  const auto in_batch = [&](std::size_t first) { return std::min(batch, window_count - first); };
  const auto encode_batch = [&](std::size_t first, std::vector<EncodedWindow>& into) {
    util::parallel_for(0, in_batch(first), 1, [&](std::size_t i) {
      const std::size_t w = first + i;
      const std::span<std::uint8_t> bytes = into[i].reset(windows[w + 1] - windows[w]);
      encoder.write_range(windows[w], windows[w + 1], bytes);
      into[i].crc = util::crc32(bytes);
    });
  };
  std::uint32_t crc = 0;
  if (window_count > 0) encode_batch(0, buffers[0]);
  for (std::size_t first = 0; first < window_count; first += batch) {
    const std::vector<EncodedWindow>& ready = buffers[first / batch % 2];
    std::vector<EncodedWindow>& next = buffers[(first / batch + 1) % 2];
    StorageResult<void> written;
    util::fork_join(2, [&](std::size_t task) {
      if (task == 0) {
        for (std::size_t i = 0; i < in_batch(first) && written; ++i) {
          written =
              write_chunked(out.file(), ready[i].bytes(), manifest_start + windows[first + i]);
        }
      } else if (first + batch < window_count) {
        encode_batch(first + batch, next);
      }
    });
    VX_RETURN_IF_ERROR(written);
    for (std::size_t i = 0; i < in_batch(first); ++i) {
      crc = util::crc32_combine(crc, ready[i].crc, ready[i].bytes().size());
    }
  }
  buffers = {};
  release(metadata_texts);
  const std::uint64_t total_len = manifest_start + length;
  const auto footer = VorbFooter::make(manifest_offset, total_len).to_bytes();
  VX_TRY_IO(out->pwrite_all(footer, total_len));
  const auto prefix = ManifestHeader{static_cast<std::uint32_t>(length), crc}.to_bytes();
  VX_TRY_IO(out->pwrite_all(prefix, manifest_offset));
  VX_TRY_IO(out->truncate(total_len + kFooterSize));

  // 6. Durable, then into place. Until the rename the handle keeps its old file and lock.
  VX_TRY_IO(out->sync());
  // The replaced vector file's map and descriptor, closed with the storage file's.
  std::optional<util::Mmap> old_vec_map;
  std::unique_ptr<util::File> old_vec_file;
  if (new_vector_file != nullptr) {
    // Both temporaries are durable; the marker that proves them must be too before the first
    // rename, since from then on the two old files no longer agree with one of the new ones.
    SwitchMarker marker;
    marker.vorb_length = total_len + kFooterSize;
    marker.vorb_footer_crc = VorbFooter::from_bytes(footer).crc;
    marker.vorb_manifest_crc = crc;
    marker.vecs_length = new_vector_file->length;
    marker.vecs_crc = new_vector_file->crc;
    const auto marker_options = util::AtomicWriteOptions::with_dir_sync(util::DirSync::kRequired);
    VX_TRY_IO(util::atomic_write(*fs_, switch_path_, marker.encode(), marker_options));
    if (auto renamed = fs_->rename(new_vector_file->temp_path, vec_path_); !renamed) {
      (void)fs_->unlink(switch_path_);
      return std::unexpected(StorageError::os(renamed.error()));
    }
    old_vec_map = std::exchange(vec_mmap_, std::nullopt);
    old_vec_file = std::exchange(vec_file_, std::move(new_vector_file->file));
  }
  if (auto renamed = fs_->rename(temp, path_); !renamed) {
    if (new_vector_file != nullptr) {
      (void)remap_vector_file();
      pending_switch_ = std::make_unique<PendingSwitch>();
      pending_switch_->file = std::move(out);
      pending_switch_->manifest = std::move(manifest);
      pending_switch_->count = records.live_count();
      pending_switch_->length = total_len + kFooterSize;
    }
    return std::unexpected(StorageError::os(renamed.error()));
  }
  std::optional<StorageError> dir_error;
  if (auto synced = fs_->sync_dir(util::parent_path(path_));
      !synced && !util::is_sync_unsupported(synced.error())) {
    dir_error = StorageError::os(synced.error());
  }

  // 7-8. The new descriptor, already locked, becomes the handle's file; the old one closes
  // only now, so another process never finds the store unlocked. The replaced files close on
  // the release thread: freeing their blocks and cached pages is no part of the rewrite.
  auto map = out->map_range(0, total_len + kFooterSize);
  release_.run([map = std::exchange(mmap_, std::nullopt), file = std::exchange(file_, std::move(out)),
                vec_map = std::move(old_vec_map), vec_file = std::move(old_vec_file)]() mutable {
    map.reset();
    vec_map.reset();
    file.reset();
    vec_file.reset();
  });
  manifest_ = std::move(manifest);
  header_.count = records.live_count();
  std::optional<StorageError> vec_error;
  if (new_vector_file != nullptr) {
    if (auto remapped = remap_vector_file(); !remapped) vec_error = remapped.error();
  }
  if (!map) return std::unexpected(StorageError::os(map.error()));
  mmap_ = std::move(*map);
  if (vec_error) return std::unexpected(*vec_error);

  // 9. The log is emptied only once the new file's name is durable: until then a crash could
  // bring back the old file, which needs the log's entries.
  if (dir_error) return std::unexpected(*dir_error);
  if (new_vector_file != nullptr) {
    (void)fs_->unlink(switch_path_);
    (void)fs_->sync_dir(util::parent_path(path_));
  }
  // The new file must be the one beside this log, or the log is all that holds its changes.
  VX_RETURN_IF_ERROR(check_folder());
  VX_RETURN_IF_ERROR(wal_.truncate());
  accumulated_dirty_.clear();
  return {};
}

}  // namespace vorbix::vorb
