// Line: a line over row positions fitted to u64 values (slope as a two's-complement 32.32
// fixed-point number, intercept), the model of the linear codecs. Plain value; thread-safe.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"

namespace quarnel::columnar {

struct Line {
  std::uint64_t slope = 0;
  std::uint64_t intercept = 0;

  // intercept + ((x * slope mod 2^64) as i64 >> 32, arithmetically), mod 2^64. The arithmetic
  // shift is what lets a complemented slope describe a decreasing sequence.
  std::uint64_t eval(std::uint32_t x) const {
    const auto offset = static_cast<std::int64_t>(std::uint64_t{x} * slope) >> 32;
    return intercept + static_cast<std::uint64_t>(offset);
  }

  // Fits a line to a non-empty sequence so that every residual value - eval(i) (mod 2^64) is
  // small and none is negative.
  static Line train(std::span<const std::uint64_t> values);

  // VInt slope, VInt intercept.
  [[nodiscard]] io::Result<void> serialize(Write& writer) const;
  std::size_t num_bytes() const;
  [[nodiscard]] static io::Result<Line> deserialize(std::span<const std::uint8_t>& bytes);

  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace quarnel::columnar
