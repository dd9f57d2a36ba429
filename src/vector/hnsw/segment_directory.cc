// The segment directory: "manifest.json", one "segment_{id}.bin" per frozen
// segment and a background merge's "pending_merge.meta" (doc/segment-file.md).
// Save and load run under the caller's exclusive access to the manager.
//
// Write order: segment files first, each durable (fsync, rename, directory
// sync) before the manifest that names it is renamed into place, and the
// clean-up only after the new manifest is durable. A crash at any step leaves
// the old or the new manifest with every segment it names.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <set>

#include "src/util/fault_fs.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/segment_file.h"
#include "src/vector/hnsw/segment_manager.h"

namespace vorbix::hnsw {
namespace {

constexpr const char* kManifest = "manifest.json";
constexpr uint64_t kMaxId = std::numeric_limits<uint64_t>::max();

// Stops at the largest id instead of wrapping to 0, since a wrapped counter would hand out ids
// that files in the directory already use.
uint64_t saturating_next(uint64_t id) { return id == kMaxId ? kMaxId : id + 1; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The id of "segment_<digits><suffix>", when the name has that form and the
// digits fit in a u64.
std::optional<uint64_t> segment_id_of(std::string_view name, std::string_view suffix) {
  constexpr std::string_view kPrefix = "segment_";
  // Requires at least one character between prefix and suffix, so "segment_.bin" has no id. The
  // length check also keeps the substr arithmetic below from underflowing.
  if (name.size() <= kPrefix.size() + suffix.size() || !name.starts_with(kPrefix) ||
      !ends_with(name, suffix)) {
    return std::nullopt;
  }
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size());
  // With only digits left, overflow is the one way from_chars can still fail:
  // "segment_99999999999999999999.bin" exceeds the u64 range and yields no id, so clean_up leaves
  // that file alone.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// A member that counts only as a non-negative JSON integer.
std::optional<uint64_t> get_uint(const util::Json& object, const char* key) {
  // A manifest whose top level is an array or a number ends here, so each caller falls back to its
  // default instead of failing.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Drops elements of the wrong type without an error, keeping order and duplicates: [1, -2, "3",
// 4.5, 6] becomes [1, 6]. A missing key reads like an empty list, so callers that care about
// duplicates or emptiness check for them.
std::vector<uint64_t> get_uint_list(const util::Json& object, const char* key) {
  std::vector<uint64_t> out;
  if (!object.is_object()) return out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const util::Json& v : *it) {
    if (v.is_number_unsigned()) out.push_back(v.get<uint64_t>());
  }
  return out;
}

// Folds "cannot read" and "cannot parse" into one empty result. load_mmap reads the manifest
// itself because it reports the two as different errors.
std::optional<util::Json> read_json(util::FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return std::nullopt;
  auto parsed = util::json_parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Fails the save on a directory sync that did not happen, unless the file
// system cannot sync directories at all.
std::expected<void, HNSWError> sync_dir_required(util::FileSystem& fs, const std::string& dir) {
  // A file system that cannot sync directories would otherwise make each save fail, while an error
  // such as EIO means a new entry may not survive a crash and has to reach the caller.
  if (auto synced = fs.sync_dir(dir); !synced && !util::is_sync_unsupported(synced.error())) {
    return std::unexpected(synced.error());
  }
  return {};
}

}  // namespace

// ---- manifest ----

util::Json SegmentManager::build_manifest(std::span<const uint64_t> frozen_ids) const {
  util::Json m = util::Json::object();
  m["dimensions"] = config_.dimensions;
  m["distance_fn"] = std::string(config_.distance_fn.name());
  m["generation"] = generation_;
  util::Json policy = util::Json::object();
  policy["enabled"] = merge_policy_.enabled;
  policy["max_segments"] = merge_policy_.max_segments;
  policy["min_segments"] = merge_policy_.min_segments;
  policy["min_vectors"] = merge_policy_.min_vectors;
  const double ratio = merge_policy_.size_ratio_threshold;
  // JSON has no infinity or NaN, so these are written as null. On reading, null leaves the
  // policy's default in place: an infinite ratio comes back as 4.0.
  policy["size_ratio_threshold"] = std::isfinite(ratio) ? util::Json(ratio) : util::Json(nullptr);
  m["merge_policy"] = std::move(policy);
  m["next_segment_id"] = next_segment_id_;
  util::Json params = util::Json::object();
  params["ef_construction"] = config_.params.ef_construction;
  params["m"] = config_.params.m;
  params["max_level"] = static_cast<uint64_t>(config_.params.max_level);
  m["params"] = std::move(params);
  // Written together with use_quantization from the same flag; parse_config turns quantization on
  // when either of the two says so.
  m["quantization_mode"] = config_.quantization ? "sq8" : "none";
  m["segment_capacity"] = config_.segment_capacity;
  util::Json ids = util::Json::array();
  for (uint64_t id : frozen_ids) ids.push_back(id);
  m["segment_ids"] = std::move(ids);
  m["use_quantization"] = config_.quantization;
  m["version"] = uint64_t{1};
  return m;
}

// Has no error path: a missing or mistyped member takes its default, so {"dimensions": -5} yields
// 128 dimensions. A wrong guess shows up later, when load_mmap compares the segment files with
// this config.
SegmentConfig SegmentManager::parse_config(const util::Json& manifest) {
  SegmentConfig c = SegmentConfig::create(get_uint(manifest, "dimensions").value_or(128));
  const util::Json empty = util::Json::object();
  // Binds a reference to one of two named objects, which is why the empty object is a local that
  // outlives it. The key is tested first because [] on a const object needs it to be present.
  const util::Json& params =
      manifest.is_object() && manifest.contains("params") ? manifest["params"] : empty;
  c.params = HNSWParams::for_store(get_uint(params, "m").value_or(16),
                                   get_uint(params, "ef_construction").value_or(100));
  // Keeps the low eight bits instead of rejecting large values: 264 & 0xFF is 8.
  c.params.max_level = static_cast<uint8_t>(get_uint(params, "max_level").value_or(8) & 0xFF);
  // Seed, ml and the construction mode are not in the manifest, so they are fixed here whatever
  // the file says.
  c.params.seed = kStoreSeed;
  c.params.ml = kStoreMl;
  c.params.use_quantized_construction = false;
  c.distance_fn = Metric::L2;
  if (manifest.is_object()) {
    auto it = manifest.find("distance_fn");
    if (it != manifest.end() && it->is_string()) {
      const std::string& name = it->get_ref<const std::string&>();
      // Names are compared exactly. "cosine" in lower case matches nothing and stays at L2.
      if (name == "Cosine") c.distance_fn = Metric::Cosine;
      if (name == "InnerProduct" || name == "NegativeDotProduct") c.distance_fn = Metric::InnerProduct;
    }
    auto mode = manifest.find("quantization_mode");
    auto use = manifest.find("use_quantization");
    // "sq8" wins even over use_quantization false. Any other mode, including "none", leaves the
    // decision to the boolean, so "none" with true still quantizes.
    if (mode != manifest.end() && mode->is_string() && mode->get_ref<const std::string&>() == "sq8") {
      c.quantization = true;
    } else {
      c.quantization = use != manifest.end() && use->is_boolean() && use->get<bool>();
    }
  }
  c.segment_capacity = get_uint(manifest, "segment_capacity").value_or(kDefaultSegmentCapacity);
  return c;
}

MergePolicy SegmentManager::parse_merge_policy(const util::Json& manifest) {
  MergePolicy p;
  if (!manifest.is_object() || !manifest.contains("merge_policy")) return p;
  const util::Json& m = manifest["merge_policy"];
  if (!m.is_object()) return p;
  // Each member falls back by itself, so a partial policy object changes only what it names.
  p.min_segments = get_uint(m, "min_segments").value_or(p.min_segments);
  p.max_segments = get_uint(m, "max_segments").value_or(p.max_segments);
  p.min_vectors = get_uint(m, "min_vectors").value_or(p.min_vectors);
  if (auto it = m.find("size_ratio_threshold"); it != m.end()) {
    if (auto v = util::json_number_as_f64(*it)) p.size_ratio_threshold = static_cast<float>(*v);
  }
  if (auto it = m.find("enabled"); it != m.end() && it->is_boolean()) p.enabled = it->get<bool>();
  return p;
}

// ---- save ----

std::expected<void, HNSWError> SegmentManager::write_manifest(const std::string& dir,
                                                              std::span<const uint64_t> ids) {
  // Serializes before any file is opened, so a failure here leaves the directory's manifest
  // untouched.
  auto text = util::json_dump(build_manifest(ids), 2);
  if (!text) {
    return std::unexpected(
        HNSWError::storage(fmt::format("Failed to serialize manifest: {}", text.error().message)));
  }
  const std::string path = util::join_path(dir, kManifest);
  // If a crash or a failed write leaves this name behind, its ".json.tmp" ending lets clean_up
  // remove it after a later save.
  const std::string temp = path + ".tmp";
  {
    auto file = fs_->open(temp, util::OpenOptions::create_truncate());
    if (!file) {
      return std::unexpected(HNSWError::storage(
          fmt::format("Failed to create manifest temp file: {}", file.error().describe())));
    }
    VX_RETURN_IF_ERROR((*file)->write_all(*text));
    // The contents must be durable before the rename. Otherwise a crash could keep the new name
    // but lose the bytes, leaving no readable manifest. The enclosing block also closes the file
    // before it is renamed.
    VX_RETURN_IF_ERROR((*file)->sync());
  }
  if (auto renamed = fs_->rename(temp, path); !renamed) {
    (void)fs_->unlink(temp);
    return std::unexpected(HNSWError::storage(
        fmt::format("Failed to rename manifest file: rename {} to {}: {}", temp, path,
                    renamed.error().message())));
  }
  // An error here comes after the rename, so either manifest may survive a crash. The save then
  // returns before clean_up, and the segment files of both remain.
  return sync_dir_required(*fs_, dir);
}

// Best effort: a failed listing or unlink is ignored, because a stray file costs only space and
// the next save tries again. Must run only after write_manifest succeeded with the same ids, since
// files outside that list are deleted.
void SegmentManager::clean_up(const std::string& dir, std::span<const uint64_t> ids) {
  auto names = fs_->list_dir(dir);
  if (!names) return;
  const std::set<uint64_t> listed(ids.begin(), ids.end());
  // A merge of this process may still be writing its file here.
  const std::vector<uint64_t> writing = merge_ids_writing_into(util::normalize_path(dir));
  const std::set<uint64_t> spared(writing.begin(), writing.end());
  for (const std::string& name : *names) {
    bool remove = false;
    if (ends_with(name, ".bin.tmp")) {
      const auto id = segment_id_of(name, ".bin.tmp");
      // A temp file without a readable id cannot be matched to a running merge, so it goes. One
      // with an id stays while that merge is writing.
      remove = !id || !spared.contains(*id);
    } else if (ends_with(name, ".json.tmp")) {
      remove = true;
    } else if (const auto id = segment_id_of(name, ".bin")) {
      // Names with no valid id, such as "segment_x.bin", never get here and are kept.
      remove = !listed.contains(*id) && !spared.contains(*id);
    }
    if (remove) (void)fs_->unlink(util::join_path(dir, name));
  }
}

std::expected<void, HNSWError> SegmentManager::save(const std::string& dir) {
  // The directories this save creates, deepest first: each new entry is only
  // durable once its parent is synced.
  std::vector<std::string> created_dirs;
  // Walks up until a directory exists. If only a exists, saving to a/b/c records a/b/c and a/b,
  // and the parents synced below are a/b and a. An exists call that fails counts as "exists" and
  // ends the walk, as does reaching the root, whose parent is itself.
  for (std::string d = dir; !fs_->exists(d).value_or(true);) {
    created_dirs.push_back(d);
    const std::string parent = util::parent_path(d);
    if (parent == d) break;
    d = parent;
  }
  if (auto created = fs_->create_dirs(dir); !created) {
    return std::unexpected(HNSWError::storage(
        fmt::format("Failed to create directory: {}", created.error().describe())));
  }
  for (const std::string& d : created_dirs) {
    VX_RETURN_IF_ERROR(sync_dir_required(*fs_, util::parent_path(d)));
  }
  // Only frozen segments get files, so vectors still in the mutable segment must be frozen before
  // the loop, or the manifest would omit them.
  VX_RETURN_IF_ERROR(flush());
  // Counted before anything is written, so a failed save uses up a generation and its retry gets
  // the next one.
  ++generation_;

  const std::string normalized = util::normalize_path(dir);
  std::vector<uint64_t> ids;
  ids.reserve(frozen_.size());
  for (const SharedFrozenSegment& s : frozen_) {
    // Recorded before the skip below, so a segment whose file is already in place is still listed.
    ids.push_back(s->id());
    const std::string path = util::join_path(dir, segment_file_name(s->id()));
    // A file of that name that this manager did not write or read here may
    // belong to an earlier manager of the directory: never trust it.
    const bool ours = s->persisted_dir() == normalized && fs_->exists(path).value_or(false);
    if (ours) continue;
    VX_RETURN_IF_ERROR(s->save(path, *fs_));
    // Set only after the write succeeded. A segment whose write failed stays unmarked and is
    // written again by the next save.
    s->set_persisted_dir(normalized);
  }
  // An error returns before clean_up, which would otherwise delete files the old manifest still
  // names.
  VX_RETURN_IF_ERROR(write_manifest(dir, ids));
  clean_up(dir, ids);
  return {};
}

// ---- load ----

std::expected<SegmentManager, HNSWError> SegmentManager::load_mmap(
    const std::string& dir, std::shared_ptr<util::FileSystem> fs) {
  auto bytes = fs->read_file(util::join_path(dir, kManifest));
  if (!bytes) {
    return std::unexpected(HNSWError::storage(
        fmt::format("Failed to read manifest: {}", bytes.error().describe())));
  }
  auto manifest = util::json_parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!manifest) {
    return std::unexpected(HNSWError::storage(
        fmt::format("Failed to parse manifest: {}", manifest.error().message)));
  }
  const SegmentConfig config = parse_config(*manifest);
  const MergePolicy policy = parse_merge_policy(*manifest);
  // The counter may be missing or too low here; continue_ids raises it past the files found on
  // disk before the manager is returned.
  const uint64_t next_id = get_uint(*manifest, "next_segment_id").value_or(0);
  const uint64_t generation = get_uint(*manifest, "generation").value_or(0);
  const std::vector<uint64_t> ids = get_uint_list(*manifest, "segment_ids");

  // A save never lists a segment twice. A manifest that does would count the
  // segment's nodes twice (and could match the records' count by chance) and
  // return each of its hits twice.
  std::set<uint64_t> listed;
  for (uint64_t id : ids) {
    if (!listed.insert(id).second) {
      return std::unexpected(
          HNSWError::storage(fmt::format("Invalid manifest: segment {} is listed twice", id)));
    }
  }

  const std::string normalized = util::normalize_path(dir);
  std::vector<SharedFrozenSegment> frozen;
  frozen.reserve(ids.size());
  for (uint64_t id : ids) {
    // Each file is checked against the manifest's id and configuration. One segment that fails to
    // load fails the whole load, so the caller never gets a manager with some of its vectors
    // missing.
    const SegmentExpectation expected{id, config.dimensions, config.distance_fn,
                                      config.quantization};
    VX_ASSIGN_OR_RETURN(FrozenSegment segment,
                        load_segment_file(util::join_path(dir, segment_file_name(id)), *fs,
                                          &expected));
    // Marks the file as this directory's own, so a later save to the same place skips rewriting
    // it.
    segment.set_persisted_dir(normalized);
    frozen.push_back(std::make_shared<const FrozenSegment>(std::move(segment)));
  }

  // Saves freeze everything first, so there is no mutable part to restore and the manager starts
  // with an empty one.
  VX_ASSIGN_OR_RETURN(MutableSegment first, fresh_mutable(config));
  SegmentManager manager(config, std::move(first), policy);
  manager.frozen_ = std::move(frozen);
  manager.next_segment_id_ = next_id;
  manager.generation_ = generation;
  manager.fs_ = std::move(fs);
  // Needs frozen_, next_segment_id_ and fs_ in place: it matches the merge's sources against the
  // loaded segments and may raise the id counter.
  manager.apply_pending_merge_from_disk(dir);
  // Ids of files the manifest does not name are never handed out again. The
  // listing can only fail here if the directory vanished under us; the
  // persistence open raises the ids again before writing anything.
  (void)manager.continue_ids(dir);
  manager.generation_ = generation;
  return manager;
}

void SegmentManager::apply_pending_merge_from_disk(const std::string& dir) {
  const std::string meta_path = util::join_path(dir, kPendingMergeMeta);
  // An exists call that fails counts as "present", so the read below decides instead.
  if (!fs_->exists(meta_path).value_or(true)) return;
  const std::optional<util::Json> meta = read_json(*fs_, meta_path);
  // Without a readable meta the merged file's id is unknown, so only the meta goes. The sources
  // stay loaded, and the next save's clean_up can drop the unlisted result.
  if (!meta) {
    (void)fs_->unlink(meta_path);
    return;
  }
  const std::vector<uint64_t> sources = get_uint_list(*meta, "source_ids");
  const uint64_t total = get_uint(*meta, "total_vectors").value_or(0);
  const uint64_t merged_id = get_uint(*meta, "merged_segment_id").value_or(kMaxId);

  std::map<uint64_t, uint64_t> loaded;  // id -> nodes
  for (const auto& s : frozen_) loaded.emplace(s->id(), s->len());
  const std::set<uint64_t> source_set(sources.begin(), sources.end());
  // A repeated source, such as {3, 3}, shrinks in the set and disqualifies the merge, as does an
  // empty list.
  bool sources_loaded = !sources.empty() && source_set.size() == sources.size();
  uint64_t source_nodes = 0;
  for (uint64_t id : source_set) {
    const auto it = loaded.find(id);
    if (it == loaded.end()) {
      sources_loaded = false;
      break;
    }
    source_nodes += it->second;
  }
  const std::string merged_path = util::join_path(dir, segment_file_name(merged_id));
  // A file the manifest names is never the merge's to remove, whatever the
  // meta says.
  if (!sources_loaded || source_nodes != total || loaded.contains(merged_id)) {
    if (!loaded.contains(merged_id)) (void)fs_->unlink(merged_path);
    (void)fs_->unlink(meta_path);
    return;
  }
  const SegmentExpectation expected{merged_id, config_.dimensions, config_.distance_fn,
                                    config_.quantization};
  auto merged = load_segment_file(merged_path, *fs_, &expected);
  if (!merged) {
    (void)fs_->unlink(meta_path);
    return;
  }
  merged->set_persisted_dir(util::normalize_path(dir));
  // Replaces the sources in memory only. The manifest still names them and their files remain, so
  // a crash before the next save simply loads the unmerged segments again.
  replace_sources(frozen_, sources, std::make_shared<const FrozenSegment>(std::move(*merged)));
  next_segment_id_ = std::max(next_segment_id_, saturating_next(merged_id));
  (void)fs_->unlink(meta_path);
}

// ---- id continuation ----

std::expected<void, HNSWError> SegmentManager::continue_ids(const std::string& dir,
                                                            std::optional<SegmentIds> previous) {
  // Works on copies and assigns them at the end, so an error return leaves the manager's counters
  // as they were. Values only ever rise, since each source is combined by max.
  uint64_t next = next_segment_id_;
  uint64_t generation = generation_;
  if (previous) {
    next = std::max(next, previous->next_segment_id);
    generation = std::max(generation, previous->generation);
  }
  auto names = fs_->list_dir(dir);
  if (!names) {
    const int e = names.error().errno_value();
    // A directory that does not exist yet has no ids to continue from. Any other listing error is
    // returned, because guessing a low id could reuse a file name.
    if (e != ENOENT && e != ENOTDIR) return std::unexpected(names.error());
  } else {
    for (const std::string& name : *names) {
      if (auto id = segment_id_of(name, ".bin")) next = std::max(next, saturating_next(*id));
      if (auto id = segment_id_of(name, ".bin.tmp")) next = std::max(next, saturating_next(*id));
    }
    if (auto manifest = read_json(*fs_, util::join_path(dir, kManifest))) {
      // The manifest's counter can be ahead of the files: clean_up deletes merged sources, but
      // their ids stay used.
      next = std::max(next, get_uint(*manifest, "next_segment_id").value_or(0));
      generation = std::max(generation, get_uint(*manifest, "generation").value_or(0));
    }
    if (auto meta = read_json(*fs_, util::join_path(dir, kPendingMergeMeta))) {
      if (auto merged = get_uint(*meta, "merged_segment_id")) {
        next = std::max(next, saturating_next(*merged));
      }
    }
  }
  // A merge running in this process may not have created its file yet, so the listing cannot show
  // its id. This runs even when the directory is missing.
  for (uint64_t id : merge_ids_writing_into(util::normalize_path(dir))) {
    next = std::max(next, saturating_next(id));
  }
  next_segment_id_ = next;
  generation_ = generation;
  return {};
}

}  // namespace vorbix::hnsw
