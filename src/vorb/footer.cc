// Manifest prefix and footer codecs. Stateless; safe from any thread.
#include "src/vorb/footer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/error.h"
#include "src/util/pool.h"

namespace vorbix::vorb {

namespace {

// Large manifests are checksummed in pieces on the worker pool; the pieces combine to the
// CRC of the whole.
constexpr std::size_t kCrcPiece = 4 << 20;

std::uint32_t manifest_crc(std::span<const std::uint8_t> bytes) {
  // Up to and including 8 MiB the CRC is taken in one call, so the split below yields at least
  // three pieces.
  if (bytes.size() <= 2 * kCrcPiece) return util::crc32(bytes);
  // Rounds up so a partial tail gets its own piece: 9 MiB gives three, of 4, 4 and 1 MiB.
  const std::size_t pieces = (bytes.size() + kCrcPiece - 1) / kCrcPiece;
  std::vector<std::uint32_t> crcs(pieces);
  util::parallel_for(0, pieces, 1, [&](std::size_t i) {
    const std::size_t at = i * kCrcPiece;
    // Each task writes only its own element, so the pieces may finish in any order without a lock.
    crcs[i] = util::crc32(bytes.subspan(at, std::min(kCrcPiece, bytes.size() - at)));
  });
  // Combining must go in file order, and each step needs the byte length of the piece being
  // appended, which for the last one may be under 4 MiB.
  std::uint32_t crc = crcs[0];
  for (std::size_t i = 1; i < pieces; ++i) {
    crc = util::crc32_combine(crc, crcs[i], std::min(kCrcPiece, bytes.size() - i * kCrcPiece));
  }
  return crc;
}

}  // namespace

ManifestHeader ManifestHeader::make(std::span<const std::uint8_t> manifest) {
  // The length field has 32 bits; a larger size would be cut short by the cast below.
  VX_INVARIANT(manifest.size() <= UINT32_MAX, "manifest larger than 4 GiB");
  return {static_cast<std::uint32_t>(manifest.size()), manifest_crc(manifest)};
}

ManifestHeader ManifestHeader::from_bytes(std::span<const std::uint8_t> bytes) {
  VX_INVARIANT(bytes.size() >= kManifestPrefixSize, "short manifest prefix");
  util::ByteReader r(bytes);
  ManifestHeader h;
  h.length = *r.read_u32();
  h.crc = *r.read_u32();
  return h;
}

std::array<std::uint8_t, kManifestPrefixSize> ManifestHeader::to_bytes() const {
  std::vector<std::uint8_t> v;
  util::write_u32(v, length);
  util::write_u32(v, crc);
  std::array<std::uint8_t, kManifestPrefixSize> out{};
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

bool ManifestHeader::verify(std::span<const std::uint8_t> manifest) const {
  // The size is compared first, so a manifest of the wrong length is rejected without being
  // checksummed.
  return manifest.size() == length && manifest_crc(manifest) == crc;
}

VorbFooter VorbFooter::make(std::uint64_t manifest_offset, std::uint64_t total_len) {
  VorbFooter f;
  f.manifest_offset = manifest_offset;
  f.total_len = total_len;
  // The crc field is still 0 here, which does no harm: it is encoded at bytes 60 to 63, outside
  // the checksummed range.
  const auto bytes = f.to_bytes();
  f.crc = util::crc32(std::span<const std::uint8_t>(bytes.data(), 60));
  return f;
}

VorbFooter VorbFooter::from_bytes(std::span<const std::uint8_t> bytes) {
  VX_INVARIANT(bytes.size() >= kFooterSize, "short footer");
  util::ByteReader r(bytes);
  VorbFooter f;
  f.magic = *r.read_u32();
  f.version = *r.read_u32();
  f.manifest_offset = *r.read_u64();
  f.total_len = *r.read_u64();
  // The fields read so far take 4 + 4 + 8 + 8 = 24 bytes; the 36 reserved ones then end at 60,
  // where the CRC starts.
  std::memcpy(f.reserved.data(), bytes.data() + 24, f.reserved.size());
  std::size_t pos = 60;
  f.crc = *util::read_u32(bytes, pos);
  return f;
}

std::array<std::uint8_t, kFooterSize> VorbFooter::to_bytes() const {
  std::vector<std::uint8_t> v;
  v.reserve(kFooterSize);
  util::write_u32(v, magic);
  util::write_u32(v, version);
  util::write_u64(v, manifest_offset);
  util::write_u64(v, total_len);
  util::write_bytes(v, std::span<const std::uint8_t>(reserved));
  util::write_u32(v, crc);
  std::array<std::uint8_t, kFooterSize> out{};
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

bool VorbFooter::verify() const {
  if (magic != kFooterMagic) return false;
  // Encoding the decoded fields again reproduces the stored bytes, reserved ones included, so the
  // CRC can be checked without the original block.
  const auto bytes = to_bytes();
  return util::crc32(std::span<const std::uint8_t>(bytes.data(), 60)) == crc;
}

}  // namespace vorbix::vorb
