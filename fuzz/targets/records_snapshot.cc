// Fuzz target of the records snapshot P.records, read through an open storage file handle as
// the store open reads it: counts and lengths within their limits and never reserving beyond
// what the remaining bytes allow. A snapshot that loads is written back by the real writer and
// must load to the same ids, tombstones, metadata, changed slots and epoch. The input is the
// file, with no mode byte (the format has no checksum). Single-threaded.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/util/bitmap.h"
#include "src/util/fs.h"
#include "src/vorb/record_source.h"
#include "src/vorb/vorb_file.h"

namespace {

using namespace vorbix;
using vorb::SlimRecordsSnapshot;

// Slot tables larger than this are not written back: the writer walks every slot.
constexpr std::uint32_t kMaxRoundTripSlots = 1 << 16;

// The decoded snapshot as a record source: a slot holds a record when it has metadata.
class SnapshotSource final : public vorb::RecordSource {
 public:
  explicit SnapshotSource(const SlimRecordsSnapshot& snapshot)
      : snapshot_(snapshot), deleted_(std::span<const std::uint32_t>(snapshot.deleted)) {
    std::uint64_t extent = 0;
    for (const auto& [id, slot] : snapshot.id_to_slot) extent = std::max<std::uint64_t>(extent, slot + 1ull);
    for (const auto& [slot, value] : snapshot.metadata) extent = std::max<std::uint64_t>(extent, slot + 1ull);
    for (std::uint32_t slot : snapshot.deleted) extent = std::max<std::uint64_t>(extent, slot + 1ull);
    extent_ = extent;
  }

  std::uint64_t extent() const { return extent_; }
  std::uint32_t slot_count() const override { return static_cast<std::uint32_t>(extent_); }
  std::uint32_t live_count() const override {
    return static_cast<std::uint32_t>(snapshot_.id_to_slot.size());
  }
  std::uint32_t dimensions() const override { return 0; }
  const util::Bitmap& deleted() const override { return deleted_; }
  std::size_t id_count() const override { return snapshot_.id_to_slot.size(); }
  void for_each_id(
      const std::function<void(std::string_view, std::uint32_t)>& f) const override {
    for (const auto& [id, slot] : snapshot_.id_to_slot) f(id, slot);
  }
  bool has_record(std::uint32_t slot) const override { return snapshot_.metadata.contains(slot); }
  std::span<const float> vector(std::uint32_t) const override { return {}; }
  bool has_metadata(std::uint32_t slot) const override { return has_record(slot); }
  std::expected<std::string, util::JsonError> metadata_text(std::uint32_t slot) const override {
    return std::string(snapshot_.metadata.at(slot));
  }

 private:
  const SlimRecordsSnapshot& snapshot_;
  util::Bitmap deleted_;
  std::uint64_t extent_ = 0;
};

// One storage file handle for the whole run; each input replaces its P.records.
vorb::VorbFile& storage_file() {
  static std::unique_ptr<vorb::VorbFile> file = [] {
    const std::string& dir = fuzz::scratch_dir("records_snapshot");
    auto created = vorb::VorbFile::create(util::default_file_system(), dir + "/store", 4);
    VORBIX_FUZZ_CHECK(created.has_value());
    return std::move(*created);
  }();
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorb::VorbFile& vorb = storage_file();
  fuzz::write_file(vorb.records_path(), fuzz::ByteSpan(data, size));
  auto loaded = vorb.load_records_snapshot();
  // The cheap epoch read agrees with the full read about whether the file loads.
  const std::optional<std::uint64_t> epoch = vorb.records_snapshot_epoch();
  VORBIX_FUZZ_CHECK(epoch.has_value() == (loaded.has_value() && loaded->has_value()));
  if (!loaded || !*loaded) return 0;
  const SlimRecordsSnapshot& snapshot = **loaded;
  VORBIX_FUZZ_CHECK(*epoch == snapshot.wal_truncation_epoch);
  VORBIX_FUZZ_CHECK(std::is_sorted(snapshot.deleted.begin(), snapshot.deleted.end()));

  const SnapshotSource source(snapshot);
  if (source.extent() > kMaxRoundTripSlots) return 0;
  // Values the JSON writer refuses cannot be written back; nothing to compare then.
  if (!vorb.write_records_snapshot(source, snapshot.dirty_since_flush,
                                   snapshot.wal_truncation_epoch)) {
    return 0;
  }
  auto again = vorb.load_records_snapshot();
  VORBIX_FUZZ_CHECK(again.has_value() && again->has_value());
  const SlimRecordsSnapshot& back = **again;
  VORBIX_FUZZ_CHECK(back.id_to_slot == snapshot.id_to_slot);
  VORBIX_FUZZ_CHECK(back.deleted == snapshot.deleted);
  VORBIX_FUZZ_CHECK(back.metadata == snapshot.metadata);
  VORBIX_FUZZ_CHECK(back.dirty_since_flush == snapshot.dirty_since_flush);
  VORBIX_FUZZ_CHECK(back.wal_truncation_epoch == snapshot.wal_truncation_epoch);
  return 0;
}
