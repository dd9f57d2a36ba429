// Fuzz target of the storage file P.vorb: size, footer, header magic, manifest bounds and CRC,
// manifest decoding (bitmaps through the validating deserialiser, configuration keys) and the
// open-time snapshot. Mode bit 0 recomputes the footer and manifest checksums; bit 1 feeds the
// payload to the manifest decoder alone. Single-threaded.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/util/fs.h"
#include "src/vorb/header.h"
#include "src/vorb/manifest.h"
#include "src/vorb/vorb_file.h"

namespace {

using vorbix::fuzz::ByteSpan;
using vorbix::vorb::VorbManifest;

// A decoded manifest re-encodes to bytes that decode to the same manifest.
void check_round_trip(const VorbManifest& manifest) {
  const std::vector<std::uint8_t> bytes = manifest.encode();
  auto again = VorbManifest::decode(bytes);
  VORBIX_FUZZ_CHECK(again.has_value());
  VORBIX_FUZZ_CHECK(again->encode() == bytes);
  VORBIX_FUZZ_CHECK(again->nodes == manifest.nodes);
  VORBIX_FUZZ_CHECK(again->deleted == manifest.deleted);
  VORBIX_FUZZ_CHECK(again->id_to_index == manifest.id_to_index);
  VORBIX_FUZZ_CHECK(again->metadata == manifest.metadata);
  VORBIX_FUZZ_CHECK(again->config == manifest.config);
}

void decode_manifest(ByteSpan bytes) {
  auto manifest = VorbManifest::decode(bytes);
  if (!manifest) return;
  (void)manifest->max_node_id();
  (void)manifest->id_map();
  check_round_trip(*manifest);
}

void open_storage_file(ByteSpan bytes, bool crc_fixed) {
  const std::string& dir = vorbix::fuzz::scratch_dir("vorb_file");
  vorbix::fuzz::clear_dir(dir);
  const std::string path = dir + "/store.vorb";
  vorbix::fuzz::Bytes file(bytes.begin(), bytes.end());
  if (crc_fixed) vorbix::fuzz::fix_vorb_checksums(file);
  vorbix::fuzz::write_file(path, file);

  auto opened = vorbix::vorb::VorbFile::open(vorbix::util::default_file_system(), path);
  if (!opened) return;
  vorbix::vorb::VorbFile& vorb = **opened;
  const auto header_bytes = vorb.header().to_bytes();
  auto header = vorbix::vorb::VorbHeader::from_bytes(header_bytes);
  VORBIX_FUZZ_CHECK(header.has_value() && *header == vorb.header());
  check_round_trip(vorb.manifest());
  (void)vorb.manifest_wal_replay_cutoff();
  const vorbix::vorb::VorbSnapshot snapshot = vorb.load_persisted_snapshot_with_live_slots();
  for (const auto& vector : snapshot.vectors) {
    VORBIX_FUZZ_CHECK(!vector || vector->size() <= snapshot.dimensions);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vorbix::fuzz::ModeInput input = vorbix::fuzz::split_mode(data, size);
  if ((input.mode & 2) != 0) {
    decode_manifest(input.payload);
  } else {
    open_storage_file(input.payload, input.crc_fixed());
  }
  return 0;
}
