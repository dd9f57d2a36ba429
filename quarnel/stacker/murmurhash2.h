// The 32-bit MurmurHash2 of a byte string with the term map's seed 0xC13F64AF. The hash
// reaches no file, but the bucket a key lands in follows from it. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace quarnel::stacker {

inline constexpr std::uint32_t kMurmurHashSeed = 0xC13F64AFu;

inline std::uint32_t murmurhash2(std::span<const std::uint8_t> key) {
  constexpr std::uint32_t m = 0x5BD1E995u;
  const std::size_t len = key.size();
  std::uint32_t h = kMurmurHashSeed ^ static_cast<std::uint32_t>(len);
  const std::uint8_t* data = key.data();
  std::size_t left = len;
  while (left >= 4) {
    std::uint32_t k;
    std::memcpy(&k, data, 4);  // little-endian chunks on this target
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    left -= 4;
  }
  switch (left) {
    case 3:
      h ^= static_cast<std::uint32_t>(data[2]) << 16;
      [[fallthrough]];
    case 2:
      h ^= static_cast<std::uint32_t>(data[1]) << 8;
      [[fallthrough]];
    case 1:
      h ^= static_cast<std::uint32_t>(data[0]);
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace quarnel::stacker
