// DividerU64: exact division of any u64 by a fixed non-zero divisor through a multiply-high and
// shifts, computed once per divisor. Plain value; thread-safe.
#pragma once

#include <bit>
#include <cstdint>

#include "src/util/error.h"

namespace quarnel::columnar {

class DividerU64 {
 public:
  explicit DividerU64(std::uint64_t divisor);

  std::uint64_t divide(std::uint64_t n) const {
    if (magic_ == 0) return n >> shift_;
    const std::uint64_t q =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(n) * magic_) >> 64);
    if (!add_) return q >> shift_;
    return (((n - q) >> 1) + q) >> shift_;
  }
  std::uint64_t divisor() const { return divisor_; }

 private:
  std::uint64_t divisor_;
  std::uint64_t magic_ = 0;  // 0 for a power of two: a shift alone
  std::uint32_t shift_ = 0;
  bool add_ = false;  // the magic needs 65 bits: its top bit is added back by the shift path
};

inline DividerU64::DividerU64(std::uint64_t divisor) : divisor_(divisor) {
  VX_INVARIANT(divisor != 0, "division by zero");
  const auto floor_log2 = static_cast<std::uint32_t>(63 - std::countl_zero(divisor));
  shift_ = floor_log2;
  if ((divisor & (divisor - 1)) == 0) return;
  // m = floor(2^(64 + floor_log2) / d); the smallest magic of 64 bits when the error fits,
  // else one of 65 bits whose top bit the division adds back.
  const unsigned __int128 numerator = static_cast<unsigned __int128>(1) << (64 + floor_log2);
  std::uint64_t proposed = static_cast<std::uint64_t>(numerator / divisor);
  const std::uint64_t rem = static_cast<std::uint64_t>(numerator % divisor);
  if (divisor - rem < (std::uint64_t{1} << floor_log2)) {
    magic_ = proposed + 1;
  } else {
    proposed += proposed;
    const std::uint64_t twice_rem = rem + rem;
    if (twice_rem >= divisor || twice_rem < rem) proposed += 1;
    magic_ = proposed + 1;
    add_ = true;
  }
}

}  // namespace quarnel::columnar
