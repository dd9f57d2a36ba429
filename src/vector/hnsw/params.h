// Graph parameters of one HNSW index: neighbour budget, construction beam,
// level multiplier, generator seed, layer count. A plain value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace vorbix::hnsw {

// 1/ln 16 as a 32-bit float (bits 0x3EB8AA3B).
inline constexpr float kStoreMl = 0.36067376f;
inline constexpr uint64_t kStoreSeed = 42;
inline constexpr uint8_t kStoreMaxLevel = 8;
// The record's u16 count must hold 2 * m.
inline constexpr uint64_t kMaxM = 32767;

struct HNSWParams {
  uint64_t m = 16;
  uint64_t ef_construction = 200;
  float ml = kStoreMl;
  uint64_t seed = kStoreSeed;
  uint8_t max_level = kStoreMaxLevel;
  bool use_quantized_construction = false;

  // The values every graph of the store uses, with its m and ef_construction.
  static HNSWParams for_store(uint64_t m, uint64_t ef_construction) {
    HNSWParams p;
    p.m = m;
    p.ef_construction = ef_construction;
    return p;
  }

  // The first failing check's message, in a fixed order.
  [[nodiscard]] std::expected<void, std::string> validate() const {
    if (m == 0) return std::unexpected(std::string("M must be greater than 0"));
    if (ef_construction < m) return std::unexpected(std::string("ef_construction must be >= M"));
    if (ml <= 0.0f) return std::unexpected(std::string("ml must be greater than 0"));
    if (max_level == 0) return std::unexpected(std::string("max_level must be greater than 0"));
    if (m > kMaxM) return std::unexpected(std::string("M must be at most 32767"));
    return {};
  }

  // Layer 0 allows twice the budget of the layers above.
  uint64_t m_for_level(uint8_t level) const { return level == 0 ? 2 * m : m; }

  friend bool operator==(const HNSWParams&, const HNSWParams&) = default;
};

}  // namespace vorbix::hnsw
