// The part a clause plays in a boolean combination. Shared by the query
// grammar's tree and the boolean queries built from it. Plain value.
#pragma once

#include <cstdint>

namespace quarnel {

enum class Occur : uint8_t {
  Should = 0,
  Must = 1,
  MustNot = 2,
};

}  // namespace quarnel
