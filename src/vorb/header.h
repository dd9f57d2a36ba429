// The storage file's fixed 4096-byte header (layout in doc/storage-file.md) and the sizes and
// alignments of the file's regions. Plain values; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "src/types/metric.h"
#include "src/vorb/storage_error.h"

namespace vorbix::vorb {

inline constexpr std::uint64_t kHeaderSize = 4096;
inline constexpr std::uint64_t kFooterSize = 64;
inline constexpr std::uint64_t kManifestPrefixSize = 8;
// Sections and, in rewritten files, the manifest prefix start at multiples of this.
inline constexpr std::uint64_t kPageAlign = 8192;
// The smallest file that can hold a header and a footer.
inline constexpr std::uint64_t kMinFileSize = kHeaderSize + kFooterSize;

// The smallest multiple of 8192 that is at least `value` (saturating at the largest multiple).
constexpr std::uint64_t align_to_page(std::uint64_t value) {
  const std::uint64_t rem = value % kPageAlign;
  if (rem == 0) return value;
  const std::uint64_t up = value - rem;
  return up > UINT64_MAX - kPageAlign ? up : up + kPageAlign;
}

// Header byte 20. Only F32 (at creation) and Sq8 are ever written.
enum class QuantizationCode : std::uint8_t { F32 = 0, Sq8 = 1, RaBitQ = 2, RaBitQ4 = 3, Pq = 4 };

// A stored byte of 5 or more reads as F32.
constexpr QuantizationCode quantization_from_byte(std::uint8_t byte) {
  return byte <= 4 ? static_cast<QuantizationCode>(byte) : QuantizationCode::F32;
}

struct VorbHeader {
  std::uint64_t count = 0;
  std::uint64_t entry_point = 0;
  std::uint32_t dimensions = 0;
  std::uint32_t hnsw_m = 16;
  std::uint32_t hnsw_ef_construction = 100;
  std::uint32_t hnsw_ef_search = 100;
  std::uint16_t version_major = 1;
  std::uint16_t version_minor = 0;
  QuantizationCode quantization = QuantizationCode::F32;
  Metric metric = Metric::L2;

  // Decodes a header block. Only the magic is checked ("Invalid magic bytes", invalid data);
  // versions are never compared and unknown codes fall back (quantization F32, metric L2).
  [[nodiscard]] static StorageResult<VorbHeader> from_bytes(std::span<const std::uint8_t> block);
  // A zeroed 4096-byte block with the fields at their offsets.
  std::array<std::uint8_t, kHeaderSize> to_bytes() const;

  friend bool operator==(const VorbHeader&, const VorbHeader&) = default;
};

}  // namespace vorbix::vorb
