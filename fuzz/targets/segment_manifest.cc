// Fuzz target: the segment directory's "manifest.json" and "pending_merge.meta",
// loaded by the segment manager over a directory that holds some of four small
// valid segment files (ids 0 to 3; 3 is a merge of 0 and 1). Input: a mode
// byte (bits 1-4: which segment files exist, bit 5: no meta file), a u16
// manifest length and the manifest, then the meta. Single-threaded.
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/util/fs.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/segment_manager.h"

namespace {

using vorbix::hnsw::HNSWIndex;
using vorbix::hnsw::SegmentManager;

// Width of the vectors in the template files. The manifest carries its own dimension count, which
// need not agree with this.
constexpr uint64_t kDims = 4;
// The dimension count of a loaded configuration comes from fuzzed bytes and sizes the query and
// insert vectors, so above 4096 those steps are skipped to keep the allocation small.
constexpr uint64_t kMaxQueryDimensions = uint64_t{1} << 12;

// The four segment files, written once through the real writer.
const std::array<vorbix::fuzz::Bytes, 4>& segment_files() {
  // A function-local static is built on the first call only, so later inputs pay just for copying
  // the bytes to disk.
  static const std::array<vorbix::fuzz::Bytes, 4> files = [] {
    std::array<vorbix::fuzz::Bytes, 4> out;
    auto& fs = vorbix::util::default_file_system();
    const std::string& dir = vorbix::fuzz::scratch_dir("segment_manifest_template");
    // The fixed seed gives the same template vectors in each run of one build, so a saved input
    // meets the same data when replayed.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Sizes and first slots go together: files 0, 1 and 2 cover slots 0-4, 5-11 and 12-14. File 3
    // has 5 + 7 = 12 nodes on slots 0-11, the slots of files 0 and 1 combined, but its vectors are
    // drawn afresh, so it matches a merge in slots and count, not in vector values.
    const size_t sizes[4] = {5, 7, 3, 12};
    uint32_t first_slot[4] = {0, 5, 12, 0};
    for (size_t s = 0; s < 4; ++s) {
      auto index = HNSWIndex::create(kDims, vorbix::hnsw::HNSWParams::for_store(16, 100),
                                     vorbix::Metric::L2, false);
      VORBIX_FUZZ_CHECK(index.has_value());
      std::vector<uint32_t> slots;
      for (size_t i = 0; i < sizes[s]; ++i) {
        std::vector<float> v(kDims);
        for (float& x : v) x = dist(rng);
        VORBIX_FUZZ_CHECK(index->insert(v).has_value());
        slots.push_back(first_slot[s] + static_cast<uint32_t>(i));
      }
      // The loop index serves as segment id and also picks the file name, so the id stored inside
      // each file agrees with its name.
      auto segment = vorbix::hnsw::FrozenSegment::from_index(std::move(*index), slots, s);
      const std::string path = vorbix::util::join_path(dir, vorbix::hnsw::segment_file_name(s));
      VORBIX_FUZZ_CHECK(segment.save(path, fs).has_value());
      auto bytes = fs.read_file(path);
      VORBIX_FUZZ_CHECK(bytes.has_value());
      out[s].assign(bytes->begin(), bytes->end());
    }
    return out;
  }();
  return files;
}

// Runs on arbitrary loaded configurations, so a search that returns an error is accepted; only
// successful results are checked, for their count and, with the filter, for even slots.
void search(const SegmentManager& manager) {
  const uint64_t dims = manager.config().dimensions;
  if (dims == 0 || dims > kMaxQueryDimensions) return;
  std::vector<float> query(dims, 0.5f);
  const uint64_t k = 5;
  auto hits = manager.search(query, k, 16);
  if (hits) VORBIX_FUZZ_CHECK(hits->size() <= k);
  const auto even = [](uint32_t slot) { return slot % 2 == 0; };
  auto filtered = manager.search_with_filter(query, k, 16, even);
  if (filtered) {
    VORBIX_FUZZ_CHECK(filtered->size() <= k);
    for (const auto& h : *filtered) VORBIX_FUZZ_CHECK(even(h.slot));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& files = segment_files();
  auto& fs = vorbix::util::default_file_system();
  vorbix::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.take_u8();
  const vorbix::fuzz::ByteSpan manifest = in.take_sized();
  const vorbix::fuzz::ByteSpan meta = in.take_rest();

  const std::string& dir = vorbix::fuzz::scratch_dir("segment_manifest");
  // Files left by the previous input would otherwise still be there, and the mode bits would no
  // longer decide which segments exist.
  vorbix::fuzz::clear_dir(dir);
  for (size_t s = 0; s < 4; ++s) {
    // Shifting 2 rather than 1 leaves bit 0 unused: mode 0x12 writes files 0 and 3, since 2 << 0
    // is 0x02 and 2 << 3 is 0x10.
    if (mode & (2 << s)) {
      vorbix::fuzz::write_file(vorbix::util::join_path(dir, vorbix::hnsw::segment_file_name(s)),
                               files[s]);
    }
  }
  vorbix::fuzz::write_file(vorbix::util::join_path(dir, "manifest.json"), manifest);
  const std::string meta_path = vorbix::util::join_path(dir, vorbix::hnsw::kPendingMergeMeta);
  if (!(mode & 0x20)) vorbix::fuzz::write_file(meta_path, meta);

  // A refused manifest is a normal outcome. After a successful load, an error from the exists call
  // counts as the meta file still being there and fails the check.
  auto loaded = SegmentManager::load_mmap(dir);
  if (!loaded) return 0;
  SegmentManager& manager = *loaded;
  // A pending merge is applied or discarded, never left behind.
  VORBIX_FUZZ_CHECK(!fs.exists(meta_path).value_or(true));
  uint64_t nodes = 0;
  for (const auto& s : manager.frozen_segments()) {
    // File names derive from ids, so the next id must lie above the loaded ones or a new segment
    // could take an existing name.
    VORBIX_FUZZ_CHECK(s->id() < manager.next_segment_id());
    nodes += s->len();
  }
  VORBIX_FUZZ_CHECK(manager.len() == nodes);
  search(manager);

  // decode(encode(x)) == x: what a save writes loads back to the same manager.
  const uint64_t generation = manager.generation();
  // Held as copies, so the comparisons below use the state from before the save.
  const auto config = manager.config();
  const auto policy = manager.merge_policy();
  std::vector<uint64_t> ids;
  for (const auto& s : manager.frozen_segments()) ids.push_back(s->id());
  VORBIX_FUZZ_CHECK(manager.save(dir).has_value());
  auto again = SegmentManager::load_mmap(dir);
  VORBIX_FUZZ_CHECK(again.has_value());
  VORBIX_FUZZ_CHECK(again->generation() == generation + 1);
  VORBIX_FUZZ_CHECK(again->len() == manager.len());
  // The next id may grow across a save and load but must not fall back.
  VORBIX_FUZZ_CHECK(again->next_segment_id() >= manager.next_segment_id());
  std::vector<uint64_t> ids_again;
  for (const auto& s : again->frozen_segments()) ids_again.push_back(s->id());
  VORBIX_FUZZ_CHECK(ids_again == ids);
  const auto& c = again->config();
  VORBIX_FUZZ_CHECK(c.dimensions == config.dimensions && c.distance_fn == config.distance_fn &&
                    c.segment_capacity == config.segment_capacity &&
                    c.quantization == config.quantization && c.params == config.params);
  const auto& p = again->merge_policy();
  VORBIX_FUZZ_CHECK(p.enabled == policy.enabled && p.min_segments == policy.min_segments &&
                    p.max_segments == policy.max_segments && p.min_vectors == policy.min_vectors);
  // Comparing bits keeps 0.0 and -0.0 apart. JSON has no form for NaN or infinity, so a ratio that
  // is not finite may instead come back as 4.0.
  VORBIX_FUZZ_CHECK(
      std::bit_cast<uint32_t>(p.size_ratio_threshold) ==
          std::bit_cast<uint32_t>(policy.size_ratio_threshold) ||
      (!std::isfinite(policy.size_ratio_threshold) && p.size_ratio_threshold == 4.0f));

  // The loaded configuration takes an insert as the store's first write after an open does.
  if (config.dimensions != 0 && config.dimensions <= kMaxQueryDimensions) {
    // Slot 1000 lies outside the template slots 0-14 and is even, so it passes the filter in the
    // search that follows. The insert may be refused; its result is ignored.
    std::vector<float> v(config.dimensions, 0.25f);
    (void)manager.insert_with_slot(v, 1000);
    search(manager);
  }
  return 0;
}
