// Fuzz target: one segment file, loaded as a store's segment directory loads
// it (mapped records, auxiliary block, geometry and node-id checks). A loaded
// segment is searched with and without a slot predicate, and saved and loaded
// again. Single-threaded; files live in this target's scratch directory.
#include "src/vector/hnsw/segment_file.h"

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/util/fs.h"
#include "src/vector/hnsw/segment.h"

namespace {

using vorbix::hnsw::FrozenSegment;
using vorbix::hnsw::SegmentSearchResult;

// Searches only run for geometries that a query can afford.
constexpr uint64_t kMaxQueryDimensions = uint64_t{1} << 16;

std::vector<uint8_t> read_all(const std::string& path) {
  auto bytes = vorbix::util::default_file_system().read_file(path);
  VORBIX_FUZZ_CHECK(bytes.has_value());
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

void check_hits(const std::vector<SegmentSearchResult>& hits, uint64_t k) {
  VORBIX_FUZZ_CHECK(hits.size() <= k);
  // A frozen segment answers with the record slots its node records hold,
  // which a damaged file may repeat or set to anything.
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0 && !std::isnan(hits[i].distance)) {
      VORBIX_FUZZ_CHECK(!std::isnan(hits[i - 1].distance));
      VORBIX_FUZZ_CHECK(hits[i - 1].distance <= hits[i].distance);
    }
  }
}

void search(const FrozenSegment& segment) {
  const uint64_t dims = segment.index().dimensions();
  if (dims == 0 || dims > kMaxQueryDimensions) return;
  std::vector<float> query(dims);
  for (size_t i = 0; i < dims; ++i) query[i] = 0.25f + 0.125f * static_cast<float>(i % 5);
  for (uint64_t k : {uint64_t{1}, uint64_t{10}}) {
    check_hits(segment.search(query, k, 32), k);
    const auto odd_slots = [](uint32_t slot) { return slot % 2 == 1; };
    const auto hits = segment.search_with_filter(query, k, 32, odd_slots);
    check_hits(hits, k);
    for (const auto& h : hits) VORBIX_FUZZ_CHECK(odd_slots(h.slot));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& fs = vorbix::util::default_file_system();
  const std::string& dir = vorbix::fuzz::scratch_dir("segment_file");
  vorbix::fuzz::clear_dir(dir);
  const std::string path = vorbix::util::join_path(dir, "segment_7.bin");
  vorbix::fuzz::write_file(path, vorbix::fuzz::ByteSpan(data, size));

  auto loaded = FrozenSegment::load_mmap(path, fs);
  if (!loaded) return 0;
  const FrozenSegment& segment = *loaded;
  if (auto ep = segment.entry_point()) VORBIX_FUZZ_CHECK(*ep < segment.len());
  search(segment);

  // decode(encode(x)) == x: the saved file loads back to the same graph, and
  // saving that gives the same bytes.
  const std::string copy_path = vorbix::util::join_path(dir, "segment_8.bin");
  VORBIX_FUZZ_CHECK(segment.save(copy_path, fs).has_value());
  auto reloaded = FrozenSegment::load_mmap(copy_path, fs);
  VORBIX_FUZZ_CHECK(reloaded.has_value());
  const auto& a = segment.index();
  const auto& b = reloaded->index();
  VORBIX_FUZZ_CHECK(reloaded->id() == segment.id());
  VORBIX_FUZZ_CHECK(b.len() == a.len() && b.entry_point() == a.entry_point());
  VORBIX_FUZZ_CHECK(b.distance_function() == a.distance_function());
  // Parameters by their bytes: a stored ml may be NaN.
  VORBIX_FUZZ_CHECK(vorbix::hnsw::serialize_params_blob(b.params()) ==
                    vorbix::hnsw::serialize_params_blob(a.params()));
  const auto ra = a.storage().as_bytes();
  const auto rb = b.storage().as_bytes();
  VORBIX_FUZZ_CHECK(ra.size() == rb.size() && std::equal(ra.begin(), ra.end(), rb.begin()));
  VORBIX_FUZZ_CHECK(vorbix::hnsw::serialize_auxiliary(a.storage()) ==
                    vorbix::hnsw::serialize_auxiliary(b.storage()));
  const std::string again_path = vorbix::util::join_path(dir, "segment_9.bin");
  VORBIX_FUZZ_CHECK(reloaded->save(again_path, fs).has_value());
  VORBIX_FUZZ_CHECK(read_all(again_path) == read_all(copy_path));
  return 0;
}
