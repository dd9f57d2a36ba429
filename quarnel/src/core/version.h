// The engine's version record, as written in every file footer. Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  std::uint32_t index_format_version = 0;

  // Version { major: 0, minor: 25, patch: 0, index_format_version: 7 }
  std::string debug() const;
  friend constexpr bool operator==(const Version&, const Version&) = default;
};

// This engine: 0.25.0, index format 7.
inline constexpr Version kEngineVersion{0, 25, 0, 7};
// Index formats this engine reads.
inline constexpr std::uint32_t kOldestReadableIndexFormat = 4;
inline constexpr std::uint32_t kNewestReadableIndexFormat = 7;

}  // namespace quarnel
