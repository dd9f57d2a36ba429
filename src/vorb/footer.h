// The storage file's manifest prefix (length and CRC-32 of the manifest) and its 64-byte footer
// (layout in doc/storage-file.md). Plain values; safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "src/vorb/header.h"

namespace vorbix::vorb {

inline constexpr std::uint32_t kFooterMagic = 0x0DEDB002;
inline constexpr std::uint32_t kFooterVersion = 1;

// The 8 bytes in front of the manifest.
struct ManifestHeader {
  std::uint32_t length = 0;
  std::uint32_t crc = 0;

  // The prefix of an encoded manifest. The caller keeps manifests below 4 GiB.
  static ManifestHeader make(std::span<const std::uint8_t> manifest);
  // Decodes 8 stored bytes (the span must hold at least 8).
  static ManifestHeader from_bytes(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, kManifestPrefixSize> to_bytes() const;
  // True when the bytes found in the file have the recorded length and CRC-32.
  bool verify(std::span<const std::uint8_t> manifest) const;
};

struct VorbFooter {
  std::uint32_t magic = kFooterMagic;
  std::uint32_t version = kFooterVersion;
  std::uint64_t manifest_offset = 0;
  std::uint64_t total_len = 0;
  // Bytes 24 to 59 as stored; the CRC covers them, so a footer read back keeps them.
  std::array<std::uint8_t, 36> reserved{};
  std::uint32_t crc = 0;

  // Magic, version 1, the offsets, zeros and the CRC over the 60 bytes before it.
  static VorbFooter make(std::uint64_t manifest_offset, std::uint64_t total_len);
  // Decodes 64 stored bytes (the span must hold at least 64).
  static VorbFooter from_bytes(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, kFooterSize> to_bytes() const;
  // The magic and the CRC of bytes 0 to 59 as stored. Neither the version nor total_len is
  // compared with anything.
  bool verify() const;
};

}  // namespace vorbix::vorb
