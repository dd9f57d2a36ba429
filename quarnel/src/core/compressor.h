// Compressor: how document store blocks are compressed, named once for the index settings that
// choose it ("meta.json") and the document store that applies it (its footer byte). Plain value.
#pragma once

#include <cstdint>

namespace quarnel {

enum class Compressor : std::uint8_t {
  kNone = 0,
  kLz4 = 1,
};

}  // namespace quarnel
