// ByteCount: a number of bytes, shown with decimal units. Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel {

// A number of bytes; its debug text uses decimal units: 999 B, 1.50 KB, 1.00 PB.
struct ByteCount {
  std::uint64_t bytes = 0;

  std::string debug() const;
  friend constexpr bool operator==(ByteCount, ByteCount) = default;
};

}  // namespace quarnel
