// The one-byte field norm scale: FIELD_NORMS_TABLE gives the token count that each of the 256
// norm ids stands for (exact up to 40, then geometric, up to 2013265944), fieldnorm_to_id the
// largest id whose count does not exceed a count, id_to_fieldnorm the count of an id. The
// scale is part of the ".fieldnorm" format (doc/quarnel-fieldnorm.md). Constants; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarnel {

// id < 40: the id itself; else, with j = id - 40, ((8 + j mod 8) << (j div 8 + 1)) + 24.
inline constexpr std::array<std::uint32_t, 256> FIELD_NORMS_TABLE = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t id = 0; id < 256; ++id) {
    if (id < 40) {
      table[id] = id;
    } else {
      const std::uint32_t j = id - 40;
      table[id] = ((8 + j % 8) << (j / 8 + 1)) + 24;
    }
  }
  return table;
}();

inline constexpr std::uint32_t id_to_fieldnorm(std::uint8_t id) { return FIELD_NORMS_TABLE[id]; }

// A branch-free bisection: the upper half first when the count reaches the value of id 128,
// then steps of 64 down to 1. Counts from 2013265944 up give 255.
inline constexpr std::uint8_t fieldnorm_to_id(std::uint32_t count) {
  std::size_t id = count >= FIELD_NORMS_TABLE[128] ? 128 : 0;
  for (std::size_t step = 64; step > 0; step /= 2) {
    id += static_cast<std::size_t>(FIELD_NORMS_TABLE[id + step] <= count) * step;
  }
  return static_cast<std::uint8_t>(id);
}

}  // namespace quarnel
