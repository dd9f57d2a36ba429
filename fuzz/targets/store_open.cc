// Fuzz target of the store open: a small header splits the input into the files of a store on
// a path (P.vorb, P.wal, P.wal.meta, P.vecs, P.records and P.segments' manifest.json,
// segment_0.bin and pending_merge.meta), and the open either fails with a store error or gives
// a store whose ids read back, whose searches name live records only, and which flushes and
// reopens. Single-threaded (the store's own worker pool aside).
//
// Input: mode byte (bit 0 recomputes the storage file's and the log's checksums), a byte whose
// bit i says file i is present, then for each present file in the order above a u32 length and
// that many bytes (the last file may be cut short by the end of the input).
#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/util/fs.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/store/vector_store.h"
#include "src/vorb/manifest.h"
#include "src/vorb/store/persistence.h"

namespace {

using namespace vorbix;

enum FileIndex : std::size_t {
  kVorb,
  kWal,
  kWalMeta,
  kVecs,
  kRecords,
  kSegmentManifest,
  kSegment,
  kPendingMerge,
  kFileCount
};
constexpr std::array<const char*, kFileCount> kNames = {
    "store.vorb", "store.wal", "store.wal.meta", "store.vecs", "store.records",
    "store.segments/manifest.json", "store.segments/segment_0.bin",
    "store.segments/pending_merge.meta"};

// Inputs announcing more records than this are skipped before the open: a graph build over
// hundreds of thousands of decoded ids says nothing about the decoders and only slows the run.
constexpr std::uint64_t kMaxRecords = 500;

std::uint64_t manifest_ids(fuzz::ByteSpan vorb) {
  if (vorb.size() < 64 + 4096) return 0;
  const std::uint64_t offset = fuzz::load_u64(vorb, vorb.size() - 64 + 8);
  if (offset > vorb.size() || vorb.size() - offset < 8) return 0;
  const std::uint32_t length = fuzz::load_u32(vorb, offset);
  const fuzz::ByteSpan rest = vorb.subspan(offset + 8);
  auto manifest = vorb::VorbManifest::decode(rest.first(std::min<std::size_t>(length, rest.size())));
  return manifest ? manifest->id_to_index.size() : 0;
}

std::uint64_t log_entries(fuzz::ByteSpan log) {
  std::uint64_t count = 0;
  std::size_t at = 0;
  while (log.size() - at >= 20) {
    ++count;
    const std::uint32_t len = fuzz::load_u32(log, at + 12);
    if (len > log.size() - at - 20) break;
    at += 20 + len;
  }
  return count;
}

bool too_large(const std::array<std::optional<fuzz::Bytes>, kFileCount>& files) {
  if (files[kVorb] && manifest_ids(*files[kVorb]) > kMaxRecords) return true;
  if (files[kWal] && log_entries(*files[kWal]) > kMaxRecords) return true;
  if (files[kRecords] && fuzz::load_u32(*files[kRecords], 8) > kMaxRecords) return true;
  return false;
}

void check_hits(const StoreResult<std::vector<SearchResult>>& hits, std::uint64_t k,
                const std::set<std::string>& live) {
  if (!hits) return;
  VORBIX_FUZZ_CHECK(hits->size() <= k);
  for (const SearchResult& hit : *hits) VORBIX_FUZZ_CHECK(live.contains(hit.id));
}

// Reads, searches and a flush; returns whether the flush succeeded.
bool exercise(VectorStore& store) {
  const std::vector<std::string> ids = store.ids();
  VORBIX_FUZZ_CHECK(ids.size() == store.len());
  const std::set<std::string> live(ids.begin(), ids.end());
  VORBIX_FUZZ_CHECK(live.size() == ids.size());
  for (const std::string& id : ids) VORBIX_FUZZ_CHECK(store.get(id).has_value());

  const std::uint64_t dims = store.dimensions();
  if (dims > 0 && dims <= (1u << 16)) {
    std::vector<float> query(dims, 0.5f);
    if (!ids.empty()) {
      if (auto first = store.get(ids.front()); first && first->first.size() == dims) {
        query = first->first;
      }
    }
    constexpr std::uint64_t k = 5;
    check_hits(store.search_with_options(query, k, nullptr, std::nullopt, std::nullopt), k, live);
    const MetadataFilter filter = MetadataFilter::or_(
        {MetadataFilter::eq("cat", util::Json(3)), MetadataFilter::gte("rare", 1.0)});
    check_hits(store.search_with_options(query, k, &filter, 16, std::nullopt), k, live);
  }
  return flush_store(store).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  const std::uint8_t present = input.take_u8();
  std::array<std::optional<fuzz::Bytes>, kFileCount> files;
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if ((present & (1u << i)) == 0) continue;
    const fuzz::ByteSpan bytes = input.take_sized_u32();
    files[i].emplace(bytes.begin(), bytes.end());
  }
  if ((mode & 1) != 0) {
    if (files[kVorb]) fuzz::fix_vorb_checksums(*files[kVorb]);
    if (files[kWal]) fuzz::fix_wal_checksums(*files[kWal]);
  }
  if (too_large(files)) return 0;

  const std::string& dir = fuzz::scratch_dir("store_open");
  fuzz::clear_dir(dir);
  util::FileSystem& fs = util::default_file_system();
  if (files[kSegmentManifest] || files[kSegment] || files[kPendingMerge]) {
    VORBIX_FUZZ_CHECK(fs.create_dirs(dir + "/store.segments").has_value());
  }
  for (std::size_t i = 0; i < kFileCount; ++i) {
    if (files[i]) fuzz::write_file(dir + "/" + kNames[i], *files[i]);
  }

  const std::string path = dir + "/store";
  std::uint64_t len = 0;
  std::vector<std::string> ids;
  {
    auto store = open_store(path);
    if (!store) return 0;
    if (!exercise(*store)) return 0;
    len = store->len();
    ids = store->ids();
  }
  // A flushed store reopens with the same records.
  auto reopened = open_store(path);
  VORBIX_FUZZ_CHECK(reopened.has_value());
  VORBIX_FUZZ_CHECK(reopened->len() == len);
  std::vector<std::string> again = reopened->ids();
  std::sort(ids.begin(), ids.end());
  std::sort(again.begin(), again.end());
  VORBIX_FUZZ_CHECK(again == ids);
  return 0;
}
