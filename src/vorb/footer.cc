// Manifest prefix and footer codecs. Stateless; safe from any thread.
#include "src/vorb/footer.h"

#include <cstring>
#include <vector>

#include "src/util/coding.h"
#include "src/util/crc32.h"
#include "src/util/error.h"

namespace vorbix::vorb {

ManifestHeader ManifestHeader::make(std::span<const std::uint8_t> manifest) {
  VX_INVARIANT(manifest.size() <= UINT32_MAX, "manifest larger than 4 GiB");
  return {static_cast<std::uint32_t>(manifest.size()), util::crc32(manifest)};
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
  return manifest.size() == length && util::crc32(manifest) == crc;
}

VorbFooter VorbFooter::make(std::uint64_t manifest_offset, std::uint64_t total_len) {
  VorbFooter f;
  f.manifest_offset = manifest_offset;
  f.total_len = total_len;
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
  const auto bytes = to_bytes();
  return util::crc32(std::span<const std::uint8_t>(bytes.data(), 60)) == crc;
}

}  // namespace vorbix::vorb
